"""What a complete run leaves beside the package: one digest of everything the package's text
depends on (the application's files, the package's name, the formatter, whether the email format
can be checked, the releases of the generator and of the formatters) and of the package's files as
the run left them.

A check that computes the same digest knows every file current without reading the application or
planning, which would load the generator and pydantic: it hashes files, which is all an unchanged
package needs. Anything else, the digest missing or stale included, and the check takes its full
course. A run records the digest only when it leaves the package fully current: nothing failed,
nothing was skipped, no warning; so that a check of the same files gives what the full check would.

Only the standard library is imported here, and not much of it.
"""

from __future__ import annotations

import contextlib
import hashlib
import importlib.util
import os
import sys
from pathlib import Path
from typing import Protocol

from velkor_models.generation.write import GENERATED_MARKER, PROG

# Beside the package's modules; not a module, so it is never taken for one.
STATE_FILE = f".{PROG}-state"
# The application's folders that generation reads.
APPLICATION_FOLDERS = ("config", "options", "static")
# The distributions whose release changes the generated text: the generator and every tool that
# may format it, whichever the formatter.
RELEASES = ("velkor_models", "astor", "black", "isort", "ruff")
# Changes when what the digest covers changes.
_KIND = f"{PROG} state 1"


class _Digest(Protocol):
    def update(self, data: bytes, /) -> None: ...


def current_files(app_root: Path, out_dir: Path, package: str, formatter: str) -> list[Path] | None:
    """The package's generated files when they are exactly as the last complete run left them
    from the same inputs; None when that is not known."""
    try:
        recorded = (out_dir / STATE_FILE).read_text(encoding="ascii").strip()
    except (OSError, UnicodeError):
        return None
    found = digest(app_root, out_dir, package, formatter)
    if found is None or found[0] != recorded:
        return None
    return found[1]


def record(app_root: Path, out_dir: Path, package: str, formatter: str) -> None:
    """Records the digest of the package as it is now; a run calls it when it leaves the package
    fully current. A digest that cannot be recorded is only a check that takes longer."""
    found = digest(app_root, out_dir, package, formatter)
    target = out_dir / STATE_FILE
    temporary = out_dir / f"{STATE_FILE}.tmp"
    with contextlib.suppress(OSError, UnicodeError):
        if found is None:
            forget(out_dir)
            return
        if target.exists() and target.read_text(encoding="ascii") == f"{found[0]}\n":
            return  # a run that changed nothing writes nothing
        temporary.write_text(f"{found[0]}\n", encoding="ascii")
        os.replace(temporary, target)


def forget(out_dir: Path) -> None:
    """Removes the recorded digest; a run that does not leave the package fully current calls it,
    so that no stale one lingers (one would only be found unlike the files)."""
    with contextlib.suppress(OSError):
        (out_dir / STATE_FILE).unlink(missing_ok=True)


def digest(
    app_root: Path, out_dir: Path, package: str, formatter: str
) -> tuple[str, list[Path]] | None:
    """The digest of the inputs and of the package's files, with the generated files among them;
    None when something cannot be read."""
    releases = _releases()
    if releases is None:
        return None
    email = importlib.util.find_spec("email_validator") is not None
    state = hashlib.sha256()
    for part in (_KIND, package, formatter, releases, str(email)):
        state.update(part.encode("utf-8", "surrogateescape") + b"\0")
    try:
        for folder in APPLICATION_FOLDERS:
            _tree(state, app_root / folder, folder, depth=2)
        generated = _package(state, out_dir)
    except (OSError, RecursionError):
        return None
    return state.hexdigest(), generated


def _tree(state: _Digest, path: Path, name: str, depth: int) -> None:
    """Names, link targets and contents below ``path``, as deep as the application is read."""
    state.update(f"{name}\0".encode("utf-8", "surrogateescape"))
    if path.is_symlink():
        state.update(f"-> {os.readlink(path)}\0".encode("utf-8", "surrogateescape"))
    if path.is_dir():
        if depth < 0:
            raise OSError(f"{path}: deeper than the application is read")
        for entry in sorted(os.listdir(path)):
            _tree(state, path / entry, f"{name}/{entry}", depth - 1)
    elif path.exists():
        state.update(path.read_bytes() + b"\0")
    else:
        state.update(b"(none)\0")


def _package(state: _Digest, out_dir: Path) -> list[Path]:
    """Every module in ``out_dir`` (the application's own too), with the generated ones among
    them, by name."""
    generated = []
    marker = GENERATED_MARKER.encode()
    for name in sorted(os.listdir(out_dir)):
        if not name.endswith(".py"):
            continue
        path = out_dir / name
        state.update(f"{name}\0".encode("utf-8", "surrogateescape"))
        if path.is_symlink():
            state.update(f"-> {os.readlink(path)}\0".encode("utf-8", "surrogateescape"))
            continue
        text = path.read_bytes()
        state.update(hashlib.sha256(text).digest())
        if text.startswith(marker):
            generated.append(path)
    return generated


def _releases() -> str | None:
    """Each of RELEASES with its installed version, read from the names of the installed
    distributions' metadata folders (much cheaper than loading importlib.metadata); None when the
    generator's own cannot be found."""
    wanted = {name.lower(): name for name in RELEASES}
    found: dict[str, str] = {}
    for entry in sys.path:
        try:
            names = os.listdir(entry or ".")
        except OSError:
            continue
        for name in names:
            if not name.endswith(".dist-info"):
                continue
            project, _, version = name[: -len(".dist-info")].partition("-")
            project = project.lower().replace("-", "_").replace(".", "_")
            if project in wanted and project not in found:
                found[project] = version
    if "velkor_models" not in found:
        return None
    return ", ".join(f"{name} {found.get(name, '-')}" for name in RELEASES)
