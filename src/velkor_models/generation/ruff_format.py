"""Formats the generated model modules with ruff (``--formatter ruff``): the forge's class texts
and import blocks come out as astor prints them, and ruff formats them and sorts the imports of
many modules in one process, instead of black and isort once per class.

The settings are those of the forge's black and isort calls: line length 120, quotes kept, Python
3.10 as the target, one import per line, the same known first- and third-party packages. Which
section an import goes to depends on the settings alone, never on the files around the ones being
formatted or on the working directory, so a module's text does not depend on which other modules
are formatted with it (nor on ``--jobs``).

The import sorting is given the module's import block only, as isort is by the forge: imports
that the custom code makes inside its methods keep their order. The rest of the module is
formatted as a file of its own, so the two run side by side.

Modules are formatted in batches that grow as the run goes (one module first, then twice as many
each time): the first modules reach the writer, and the verify step, almost at once, while ruff
still starts only a few times per run. While ruff formats one batch, the next one is rendered.
"""

from __future__ import annotations

import ast
import contextlib
import json
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Protocol

from velkor_models.generation.plan import ModulePlan
from velkor_models.generation.render import RenderFailure
from velkor_models.generation.write import TEXT_PREFIX, seal

# ruff's counterparts of the forge's black settings (FileMode) and isort settings (isort.code).
SETTINGS = """\
line-length = 120
target-version = "py310"
indent-width = 4
# First-party packages are the ones named below, whatever lies around the files or in the working
# directory.
src = []

[format]
quote-style = "preserve"
line-ending = "lf"
skip-magic-trailing-comma = false

[lint.isort]
force-single-line = true
order-by-type = true
known-third-party = ["velkor_utils", "velkor_data", "velkor_models", "velkor"]
known-first-party = ["models"]
detect-same-package = false
"""

# The first batch has this many modules, and each next batch twice as many as the one before.
FIRST_BATCH = 1

Rendered = dict[str, str] | RenderFailure


class _Renderer(Protocol):
    def render(self, module: ModulePlan) -> Rendered: ...


def ruff_binary() -> str:
    """The ruff executable of the ``ruff`` package installed beside this one.

    Raises:
        ModuleNotFoundError: ruff is not installed (the ``ruff`` extra).
    """
    # Typed or not, and absent without the ruff extra.
    from ruff.__main__ import (  # type: ignore[import-untyped, import-not-found, unused-ignore]
        find_ruff_bin,
    )

    return os.fsdecode(find_ruff_bin())


@dataclass
class _Parts:
    """A module's text cut where the forge's formatters cut it: what comes before the import
    block (the header), the import block, and the classes with what follows them."""

    head: str
    imports: str
    body: str

    @classmethod
    def of(cls, text: str) -> _Parts:
        # The import block comes before the first class: only that much is parsed, unless it does
        # not parse on its own.
        first_class = text.find("\nclass ")
        try:
            statements = ast.parse(text[: first_class + 1] if first_class >= 0 else text).body
        except SyntaxError:
            statements = ast.parse(text).body
        first = next((i for i, s in enumerate(statements) if _is_import(s)), None)
        if first is None:
            return cls("", "", text)
        last = first
        while last + 1 < len(statements) and _is_import(statements[last + 1]):
            last += 1
        lines = text.splitlines(keepends=True)
        start = statements[first].lineno - 1
        end = statements[last].end_lineno or statements[last].lineno
        return cls("".join(lines[:start]), "".join(lines[start:end]), "".join(lines[end:]))

    def joined(self, imports: str, body: str) -> str:
        """The module's text with its import block and body as ruff wrote them, sealed anew where
        the rendered text was sealed (the seal is the digest of the text)."""
        head = self.head
        seal_line = next(
            (line for line in head.splitlines(True) if line.startswith(TEXT_PREFIX)), None
        )
        if seal_line is not None:
            head = head.replace(seal_line, "", 1)
        if not imports:
            text = head + body
        else:
            # Two blank lines between the import block and the first class, as black's and
            # isort's texts are joined.
            text = head + imports.rstrip("\n") + "\n\n\n" + body.lstrip("\n")
        return text if seal_line is None else seal(text)


def _is_import(statement: ast.stmt) -> bool:
    return isinstance(statement, (ast.Import, ast.ImportFrom))


class FormatJob:
    """ruff formatting a batch of texts in the background: ``finish`` waits and gives each text,
    formatted, or why it could not be."""

    def __init__(self, texts: dict[str, str], ruff: str) -> None:
        self._texts = texts
        self._results: dict[str, str | RenderFailure] = {}
        self._dir = Path(tempfile.mkdtemp(prefix="velkor-models-ruff-"))
        self._processes: list[subprocess.Popen[str]] = []
        self._parts: dict[str, _Parts] = {}
        self._files: dict[str, tuple[Path | None, Path]] = {}
        try:
            self._start(ruff)
        except BaseException:
            self.stop()
            raise

    def _start(self, ruff: str) -> None:
        config = self._dir / "ruff.toml"
        config.write_text(SETTINGS, encoding="utf-8")
        for number, (key, text) in enumerate(self._texts.items()):
            try:
                parts = _Parts.of(text)
            except SyntaxError as exc:
                self._results[key] = RenderFailure(f"the text to format does not parse: {exc}")
                continue
            imports = self._dir / f"imports{number}.py" if parts.imports else None
            body = self._dir / f"body{number}.py"
            if imports is not None:
                imports.write_text(parts.imports, encoding="utf-8")
            body.write_text(parts.body, encoding="utf-8")
            self._parts[key] = parts
            self._files[key] = (imports, body)
        sort = [str(i) for i, _ in self._files.values() if i is not None]
        bodies = [str(b) for _, b in self._files.values()]
        common = ["--config", str(config), "--no-cache", "--quiet"]
        if sort:
            self._processes.append(
                _popen(
                    [ruff, "check", *common, "--select", "I", "--fix", "--exit-zero"]
                    + ["--output-format", "json", *sort]
                )
            )
        if bodies:
            self._processes.append(_popen([ruff, "format", *common, *bodies]))

    def finish(self) -> dict[str, str | RenderFailure]:
        """Each text of the batch, formatted, or the failure that stops its module."""
        try:
            outputs = [(p.args, *p.communicate()) for p in self._processes]
            returns = [p.returncode for p in self._processes]
            self._processes = []
            problems = self._problems(outputs, returns)
            for key, (imports, body) in self._files.items():
                if key in problems:
                    self._results[key] = RenderFailure(f"ruff: {problems[key]}")
                    continue
                sorted_imports = imports.read_text(encoding="utf-8") if imports else ""
                text = self._parts[key].joined(sorted_imports, body.read_text(encoding="utf-8"))
                self._results[key] = text
            return {key: self._results[key] for key in self._texts}
        finally:
            self.stop()

    def _problems(self, outputs: list[tuple[Any, str, str]], returns: list[int]) -> dict[str, str]:
        """What ruff reported, by text; an error it did not tie to a file stops every text."""
        by_file = {}
        for key, (imports, body) in self._files.items():
            by_file[str(body)] = key
            if imports is not None:
                by_file[str(imports)] = key
        problems: dict[str, str] = {}
        for (args, out, err), code in zip(outputs, returns):
            if args[1] == "check" and code == 0:
                for found in json.loads(out or "[]"):
                    found_key = by_file.get(found.get("filename", ""))
                    if found_key is not None:
                        where = found.get("location") or {}
                        message = f"{found.get('message')} (line {where.get('row')} of the imports)"
                        problems.setdefault(found_key, message)
                continue
            if code == 0:
                continue
            lines = [line for line in err.splitlines() if line.strip()]
            tied = False
            for line in lines:
                for path, key in by_file.items():
                    if path in line:
                        problems.setdefault(key, line.replace(path, "the module").strip())
                        tied = True
            if not tied:
                reason = lines[-1] if lines else f"exit status {code}"
                for key in self._files:
                    problems.setdefault(key, f"ruff {args[1]} failed: {reason}")
        return problems

    def stop(self) -> None:
        """Ends ruff if it still runs and removes the batch's files."""
        for process in self._processes:
            with contextlib.suppress(OSError):
                process.kill()
            process.communicate()
        self._processes = []
        shutil.rmtree(self._dir, ignore_errors=True)


def _popen(args: list[str]) -> subprocess.Popen[str]:
    return subprocess.Popen(
        args,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        encoding="utf-8",
        errors="replace",
    )


class Batched:
    """Texts of ``modules`` (in plan order) from ``inner``, formatted by ruff in growing batches.

    ``render`` is asked for the modules in plan order and may skip some (those the run passes
    over); each batch is rendered whole, so a skipped module is rendered and formatted too, and
    then dropped.
    """

    def __init__(
        self, inner: _Renderer, modules: list[ModulePlan], out_dir: Path, ruff: str | None = None
    ) -> None:
        self._inner = inner
        self._pending = list(modules)
        self._out_dir = out_dir
        self._ruff = ruff if ruff is not None else ruff_binary()
        self._size = FIRST_BATCH
        self._ready: dict[int, Rendered] = {}
        self._job: _Batch | None = None

    def render(self, module: ModulePlan) -> Rendered:
        while id(module) not in self._ready:
            if self._job is None:
                if not self._pending:
                    raise LookupError(f"module {module.name} was not planned, or not in order")
                self._job = self._start(self._take())
            # While ruff formats this batch, the next one is rendered; its formatting starts
            # before this batch's texts go back to the run.
            staged = self._take() if self._pending else None
            self._collect()
            if staged is not None:
                self._job = self._start(staged)
        return self._ready.pop(id(module))

    def close(self) -> None:
        """Stops ruff where it still formats a batch."""
        if self._job is not None:
            self._job.formatting.stop()
            self._job = None

    def _take(self) -> list[tuple[ModulePlan, Rendered]]:
        batch, self._pending = self._pending[: self._size], self._pending[self._size :]
        self._size *= 2
        return [(module, self._inner.render(module)) for module in batch]

    def _start(self, batch: list[tuple[ModulePlan, Rendered]]) -> _Batch:
        texts = {
            module.name: rendered[module.name]
            for module, rendered in batch
            if not isinstance(rendered, RenderFailure)
        }
        return _Batch(batch, FormatJob(texts, self._ruff))

    def _collect(self) -> None:
        assert self._job is not None
        batch, self._job = self._job, None
        formatted = batch.formatting.finish()
        for module, rendered in batch.rendered:
            if not isinstance(rendered, RenderFailure):
                text = formatted[module.name]
                if isinstance(text, RenderFailure):
                    rendered = text
                else:
                    rendered = _compiled({**rendered, module.name: text}, module, self._out_dir)
            self._ready[id(module)] = rendered


@dataclass
class _Batch:
    rendered: list[tuple[ModulePlan, Rendered]]
    formatting: FormatJob


def _compiled(texts: dict[str, str], module: ModulePlan, out_dir: Path) -> Rendered:
    """The texts, if ruff's text of the module compiles: what cannot load is never written."""
    try:
        compile(texts[module.name], str(out_dir / f"{module.name}.py"), "exec")
    except SyntaxError as exc:
        return RenderFailure(f"ruff's text does not compile: {exc}")
    return texts
