import base64
import contextlib
import importlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest
from pydantic import ValidationError

import velkor_models.cli as cli
import velkor_models.generation.run as generation_run
import velkor_models.generation.workers as generation_workers
from velkor_models.classes.model import Reference
from velkor_models.schemas.utils.model_digest import calculate_model_digest
from velkor_utils.models.records.schema import ObjectSchema

EXAMPLE_APP = Path(__file__).resolve().parents[1] / "examples" / "shop" / "app"
TRY_MODELS = EXAMPLE_APP.parent / "try_models.py"
MODELS = {
    "Category": "category",
    "Customer": "customer",
    "GiftOrder": "gift_order",
    "Money": "money",
    "Order": "order",
    "OrderLine": "order_line",
    "PostalAddress": "postal_address",
    "Product": "product",
    "Reply": "reply",
    "Review": "review",
}
GOOD_ORDER = {
    "id": "o-1",
    "customer": {"id": "c-1"},
    "lines": [
        {
            "product": {"id": "p-1"},
            "quantity": 3,
            "unit_price": {"amount_minor": 250, "currency": "EUR"},
        }
    ],
    "status": "paid",
}


@pytest.fixture
def app(tmp_path):
    """A private copy of the shop example, free to break."""
    return Path(shutil.copytree(EXAMPLE_APP, tmp_path / "app"))


@pytest.fixture
def out(tmp_path):
    return tmp_path / "gen" / "models"


@pytest.fixture
def load(monkeypatch):
    """Imports a generated package from its directory; forgets it again afterwards."""

    def forget(name):
        for loaded in [m for m in sys.modules if m == name or m.startswith(f"{name}.")]:
            del sys.modules[loaded]

    names = []

    def load(package_dir: Path):
        monkeypatch.syspath_prepend(str(package_dir.parent))
        forget(package_dir.name)
        importlib.invalidate_caches()
        names.append(package_dir.name)
        return importlib.import_module(package_dir.name)

    yield load
    for name in names:
        forget(name)


def edit_schema(app: Path, folder: str, **changes):
    path = app / "config" / folder / "model.json"
    schema = json.loads(path.read_text())
    schema.update(changes)
    path.write_text(json.dumps(schema))


def add_property(app: Path, folder: str, name: str, prop: dict):
    path = app / "config" / folder / "model.json"
    schema = json.loads(path.read_text())
    schema["properties"][name] = prop
    path.write_text(json.dumps(schema))


def snapshot(out: Path) -> dict[str, tuple[int, str]]:
    return {p.name: (p.stat().st_mtime_ns, p.read_text()) for p in sorted(out.iterdir())}


# ---- the example, end to end ----


def test_example_generates_a_package_that_validates(app, out, run, load, assert_lint_clean):
    status, stdout, err = run("generate", app, "--out", out)
    assert (status, err) == (0, "")
    assert stdout.splitlines()[-1] == "10 generated, 0 unchanged, 0 skipped, 0 failed"
    assert sorted(p.name for p in out.iterdir()) == sorted(
        [f"{m}.py" for m in MODELS.values()]
        # Review and Reply contain each other: both are defined in one module.
        + ["__init__.py", "static_files.py", "_cycle_reply.py"]
        # What the package depends on, for a quick check (see generation.state).
        + [".velkor-models-state"]
    )
    assert_lint_clean(out)

    models = load(out)
    assert models.__all__ == sorted(MODELS)
    order = models.Order.model_validate(GOOD_ORDER)
    assert order.total_minor() == 750
    assert str(order.lines[0].unit_price) == "2.50 EUR"  # custom __str__ of Money
    # A value outside its option set is refused with the option validator's message.
    with pytest.raises(ValidationError) as info:
        models.Order.model_validate({**GOOD_ORDER, "status": "lost"})
    assert (
        "Value=lost doesn't match available options: ['draft', 'placed', 'paid', 'shipped', 'cancelled']."
        in str(info.value)
    )
    with pytest.raises(ValidationError, match="Value=XX doesn't match available options"):
        models.PostalAddress(street="s", city="c", postcode="p", country="XX")
    # A list property takes its options element by element.
    price = {"amount_minor": 1, "currency": "NOK"}
    product = {"sku": "ab-123", "title": "t", "price": price, "category": "books"}
    assert models.Product(**product, labels=["eco", "new"]).labels == ["eco", "new"]
    with pytest.raises(ValidationError, match=r"Value=\['eco', 'used'\] doesn't match"):
        models.Product(**product, labels=["eco", "used"])
    # The union with a reference takes an embedded model or, failing that, a reference.
    embedded = {"id": "c-1", "name": "Ada", "email": "Ada@Example.org"}
    assert (
        type(models.Order.model_validate({**GOOD_ORDER, "customer": embedded}).customer)
        is models.Customer
    )
    assert order.customer == Reference(id="c-1")
    assert order.customer_ref() == order.customer
    # Custom code: an imported module and a validator method of the schema's own.
    assert models.Customer(**embedded).email == "ada@example.org"
    with pytest.raises(ValidationError, match="not an e-mail address"):
        models.Customer(id="c", name="n", email="nope")
    assert issubclass(models.GiftOrder, models.Order)
    # The fingerprint is that of the schema with its option set filled in.
    money = ObjectSchema.model_validate_json((app / "config" / "money" / "model.json").read_text())
    currency = money.properties["currency"].model_copy(
        update={"options": ["EUR", "NOK", "SEK", "USD"]}
    )
    resolved = money.model_copy(update={"properties": {**money.properties, "currency": currency}})
    assert models.Money.class_fingerprint == calculate_model_digest(resolved)
    with pytest.raises(AttributeError, match="has no attribute 'Nothing'"):
        models.Nothing

    static = importlib.import_module(f"{out.name}.static_files")
    for path in (app / "static").iterdir():
        assert static.read_static_file(path.name) == path.read_bytes()


def test_make_example_route_works_as_a_subprocess(app, out):
    """`python -m velkor_models` and the example's script, as `make example` runs them."""
    generate = subprocess.run(
        [sys.executable, "-m", "velkor_models", "generate", str(app), "--out", str(out)],
        capture_output=True,
        text=True,
    )
    assert generate.returncode == 0, generate.stderr
    tried = subprocess.run(
        [sys.executable, str(TRY_MODELS), str(out)], capture_output=True, text=True
    )
    assert tried.returncode == 0, tried.stderr
    assert "good order o-1001: customer Reference, line 1 Product, line 2 Reference" in tried.stdout
    assert "bad order rejected: status: Value error, Value=lost doesn't match" in tried.stdout


@pytest.mark.parametrize(
    "contents",
    [b"", b"abcd", b"aGVsbG8=", b"\x00\xff\xfe binary", "naïve text\n".encode()],
    ids=["empty", "looks-like-base64", "is-base64", "binary", "utf8"],
)
def test_static_files_come_back_byte_for_byte(app, out, run, load, contents):
    (app / "static" / "sample.bin").write_bytes(contents)
    assert run("generate", app, "--out", out)[0] == 0
    load(out)
    static = importlib.import_module(f"{out.name}.static_files")
    assert static.read_static_file("sample.bin") == contents
    assert base64.b64decode(static.STATIC_FILES["sample.bin"]) == contents


# ---- incremental runs ----


def test_second_run_does_no_work(app, out, run, monkeypatch):
    run("generate", app, "--out", out)
    before = snapshot(out)

    def no_generation(*args, **kwargs):
        raise AssertionError("a model was generated again")

    monkeypatch.setattr(generation_workers, "render_checked", no_generation)
    monkeypatch.setattr(generation_run.Verifier, "start", no_generation)
    status, stdout, _ = run("generate", app, "--out", out)
    # Models left as they were are counted, not listed, unless asked for.
    assert (status, stdout) == (0, "0 generated, 10 unchanged, 0 skipped, 0 failed\n")
    status, stdout, _ = run("generate", app, "--out", out, "--verbose")
    assert status == 0
    assert "unchanged Order (order.py): inputs match" in stdout
    assert stdout.splitlines()[-1] == "0 generated, 10 unchanged, 0 skipped, 0 failed"
    assert snapshot(out) == before  # not even __init__.py or static_files.py is rewritten


def _add_property(app):
    add_property(app, "money", "note", {"type": "string"})


def _edit_option_set(app):
    path = app / "options" / "currencies.json"
    path.write_text(path.read_text().replace('"USD"', '"USD", "GBP"'))


def _move_address_module(app):
    edit_schema(app, "postal_address", module="address")


@pytest.mark.parametrize(
    "change, regenerated",
    [
        (_add_property, {"Money"}),
        # The options are part of the fingerprint: editing a set regenerates its users only.
        (_edit_option_set, {"Money"}),
        # Models that import a moved model regenerate although their schemas did not change.
        (_move_address_module, {"PostalAddress", "Customer", "Order"}),
    ],
    ids=["schema", "option-set", "imported-module"],
)
def test_only_affected_models_are_regenerated(app, out, run, load, change, regenerated):
    run("generate", app, "--out", out)
    change(app)
    status, stdout, _ = run("generate", app, "--out", out)
    assert status == 0
    generated = {line.split()[1] for line in stdout.splitlines() if line.startswith("generated ")}
    assert generated == regenerated
    assert load(out).Order.model_validate(GOOD_ORDER).status == "paid"


def test_force_regenerates_every_model(app, out, run):
    run("generate", app, "--out", out)
    status, stdout, _ = run("generate", app, "--out", out, "--force", "--quiet")
    assert (status, stdout) == (0, "10 generated, 0 unchanged, 0 skipped, 0 failed\n")


# ---- failures ----


def _write(relative: str, text: str):
    def change(app):
        (app / relative).parent.mkdir(parents=True, exist_ok=True)
        (app / relative).write_text(text)

    return change


@pytest.mark.parametrize(
    "change, bad_file, message, failed_models",
    [
        (
            _write("config/money/model.json", "{not json"),
            "config/money/model.json",
            "config/money/model.json:1:2: invalid JSON: Expecting property name",
            {"Money", "Product", "OrderLine", "Order", "GiftOrder"},
        ),
        (
            lambda app: edit_schema(app, "money", schema_type="BOGUS"),
            "config/money/model.json",
            "schema_type 'BOGUS' is not one of OBJECT, TYPE",
            {"Money", "Product", "OrderLine", "Order", "GiftOrder"},
        ),
        (
            lambda app: edit_schema(app, "order_line", custom_code="def broken(self:\n    pass\n"),
            "config/order_line/model.json",
            "OrderLine: custom code does not parse: ",
            {"OrderLine", "Order", "GiftOrder"},
        ),
        (
            lambda app: add_property(
                app, "product", "kind", {"type": "string", "options_set": "nope"}
            ),
            "config/product/model.json",
            "Product: property 'kind': option set 'nope' is not defined in options/",
            {"Product", "OrderLine", "Order", "GiftOrder"},
        ),
        (
            _write("options/more.json", '{"name": "currencies", "options": ["EUR"]}'),
            "options/more.json",
            "option set 'currencies' is defined more than once",
            {"Money", "Product", "OrderLine", "Order", "GiftOrder"},
        ),
        (
            _write("config/copy/model.json", '{"name": "Money"}'),
            "config/copy/model.json",
            "model Money is defined more than once (also in",
            {"Money", "Product", "OrderLine", "Order", "GiftOrder"},
        ),
        (
            _write("config/copy/model.json", '{"name": "Cash", "module": "money"}'),
            "config/copy/model.json",
            "module money.py is also the module of Money",
            {"Money", "Product", "OrderLine", "Order", "GiftOrder"},
        ),
        (
            _write("config/statics/model.json", '{"name": "Statics", "module": "static_files"}'),
            "config/statics/model.json",
            "module name 'static_files' is reserved",
            {"Statics"},
        ),
    ],
    ids=[
        "bad-json",
        "bad-schema",
        "custom-code",
        "unknown-option-set",
        "duplicate-option-set",
        "duplicate-model",
        "shared-module",
        "reserved-module",
    ],
)
def test_a_broken_input_fails_alone(app, out, run, change, bad_file, message, failed_models):
    change(app)
    status, stdout, err = run("generate", app, "--out", out)
    assert status == 1
    assert f"error: {app / bad_file}" in err
    assert message in err
    assert re.search(r", [1-9][0-9]* failed$", stdout.splitlines()[-1])
    written = {p.stem for p in out.glob("*.py")}
    for name, module in MODELS.items():
        assert (module in written) == (name not in failed_models), name
    assert {"__init__", "static_files"} <= written


def test_a_failed_model_keeps_its_module_but_leaves_the_index(app, out, run, load):
    """The old module stays on disk, but the package lists only what is current: the failed
    model and every model that needs it are gone from it, the rest imports."""
    run("generate", app, "--out", out)
    old = (out / "order_line.py").read_text()
    add_property(app, "order_line", "kind", {"type": "string", "options_set": "nope"})
    status, stdout, err = run("generate", app, "--out", out)
    assert status == 1
    assert (out / "order_line.py").read_text() == old
    assert "Order: depends on OrderLine, which failed" in err
    assert "GiftOrder: depends on Order, which failed" in err
    assert stdout.splitlines()[-1] == "0 generated, 7 unchanged, 0 skipped, 3 failed"
    models = load(out)
    assert models.__all__ == [
        "Category",
        "Customer",
        "Money",
        "PostalAddress",
        "Product",
        "Reply",
        "Review",
    ]
    with pytest.raises(AttributeError):
        models.OrderLine
    assert models.Money(amount_minor=1, currency="EUR").currency == "EUR"


def test_a_model_json_that_is_not_a_file_is_skipped(app, out, run):
    (app / "config" / "odd" / "model.json").mkdir(parents=True)
    status, stdout, _ = run("generate", app, "--out", out)
    assert status == 0
    assert f"skipped {app / 'config' / 'odd' / 'model.json'}: not a schema file" in stdout
    assert stdout.splitlines()[-1] == "10 generated, 0 unchanged, 1 skipped, 0 failed"


def test_a_file_not_written_by_the_command_is_never_replaced(app, out, run):
    out.mkdir(parents=True)
    (out / "money.py").write_text("# my own money module\n")
    status, _, err = run("generate", app, "--out", out, "--force")
    assert status == 1
    assert "was not written by velkor-models; move it away" in err
    assert (out / "money.py").read_text() == "# my own money module\n"


def test_a_link_in_the_package_is_neither_replaced_nor_removed(app, out, run, tmp_path):
    """The command never writes a link, so one in DIR is someone else's, whatever it points at."""
    run("generate", app, "--out", out)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    shutil.move(out / "money.py", elsewhere / "money.py")
    (out / "money.py").symlink_to(elsewhere / "money.py")
    (elsewhere / "old_model.py").write_text("# Generated by velkor-models from config/old.\n")
    (out / "old_model.py").symlink_to(elsewhere / "old_model.py")  # an orphan, were it a file
    before = {p.name: p.read_text() for p in elsewhere.iterdir()}
    _add_property(app)
    status, _, err = run("generate", app, "--out", out)
    assert status == 1
    assert f"{out / 'money.py'} is a link, which velkor-models never writes" in err
    assert (out / "money.py").is_symlink() and (out / "old_model.py").is_symlink()
    assert {p.name: p.read_text() for p in elsewhere.iterdir()} == before


@pytest.mark.parametrize("failing", ["fsync", "replace"])
def test_interrupted_write_keeps_the_old_module(app, out, run, monkeypatch, failing):
    run("generate", app, "--out", out)
    old = (out / "money.py").read_text()
    _add_property(app)
    calls = []
    real = getattr(os, failing)

    def fail(*args):
        calls.append(args)
        if failing == "replace":
            assert Path(args[0]).parent == Path(args[1]).parent  # written beside the target
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, failing, fail)
    status, _, err = run("generate", app, "--out", out)
    monkeypatch.setattr(os, failing, real)
    assert calls and status == 1
    assert "No space left on device" in err and "Money" in err
    assert (out / "money.py").read_text() == old
    assert [p.name for p in out.iterdir() if p.name.endswith(".tmp")] == []
    # The next run finishes the job.
    assert run("generate", app, "--out", out)[0] == 0
    assert "note: Optional[str]" in (out / "money.py").read_text()


def test_a_run_removes_only_the_temporaries_a_killed_run_left(app, out, run, monkeypatch):
    # The names the command gives its temporaries, caught where a kill would leave them.
    made = []

    def no_rename(source, target):
        made.append(Path(source).name)
        raise OSError(28, "No space left on device")

    with monkeypatch.context() as patched:
        patched.setattr(os, "replace", no_rename)
        run("generate", app, "--out", out, "--no-verify")
    assert made
    for name in made:
        (out / name).write_text("left by a killed run")
    theirs = [
        ".money.py.abc123.tmp",  # any tool's hidden temporary beside a module
        ".money.py.velkor-models.tmp",
        ".money.py.velkor-models-0123.tmp",  # the marker with a random part of another length
        ".money.py.velkor-models-0123456789ABCDEF.tmp",
        ".notes.txt.velkor-models-0123456789abcdef.tmp",  # not beside a module
        "money.py.velkor-models-0123456789abcdef.tmp",  # not hidden
    ]
    for name in theirs:
        (out / name).write_text("mine")
    (out / "target.tmp").write_text("a link's target")
    link = ".link" + made[0][made[0].index(".py.") :]  # the command's own form, but a link
    (out / link).symlink_to(out / "target.tmp")

    assert run("generate", app, "--out", out, "--no-verify")[0] == 0
    left = {p.name for p in out.iterdir() if p.name.endswith(".tmp")}
    assert left == {*theirs, "target.tmp", link}


def test_written_files_follow_the_umask(app, out, run):
    old = os.umask(0o027)
    try:
        run("generate", app, "--out", out)
    finally:
        os.umask(old)
    assert {oct(p.stat().st_mode & 0o777) for p in out.iterdir()} == {oct(0o640)}


# ---- the command line itself ----


@pytest.mark.parametrize(
    "args, message",
    [
        (["generate", "{tmp}/missing", "--out", "{tmp}/models"], "is not a directory"),
        (["generate", "{tmp}/no_config", "--out", "{tmp}/models"], "the class schemas go there"),
        (["generate", "{tmp}/missing", "-o", "{tmp}/models", "--watch"], "is not a directory"),
        (
            ["generate", "{app}", "--out", "{tmp}/my-models"],
            "'my-models' is not a Python package name; name it with --package",
        ),
        (
            ["generate", "{app}", "--out", "{tmp}/m", "--package", "a.class"],
            "'a.class' is not a Python package name",
        ),
        (["generate", "--out", "{tmp}/models"], "APP_ROOT is missing: give it, or set app-root"),
        (["generate", "{app}"], "--out is missing: give it, or set out in [tool.velkor-models]"),
        # Options that ask for opposite things.
        (["generate", "{app}", "-o", "{tmp}/models", "--check", "--force"], "--check and --force"),
        (["generate", "{app}", "-o", "{tmp}/models", "--diff", "--force"], "--diff and --force"),
        (["generate", "{app}", "-o", "{tmp}/models", "--check", "--watch"], "--check and --watch"),
        (["generate", "{app}", "-o", "{tmp}/models", "--diff", "--watch"], "--diff and --watch"),
        (["generate", "{app}", "-o", "{tmp}/models", "--force", "--watch"], "--force and --watch"),
        (["generate", "{app}", "-o", "{tmp}/models", "-q", "--verbose"], "--quiet and --verbose"),
        (["generate", "{app}", "-o", "{tmp}/models", "-q", "--diff"], "--quiet and --diff"),
        (["generate", "{app}", "-o", "{tmp}/models", "-q", "--progress"], "--quiet and --progress"),
    ],
    ids=[
        "no-app-root",
        "no-config-dir",
        "no-app-root-to-watch",
        "bad-dir-name",
        "bad-package",
        "app-root-missing",
        "out-missing",
        "check-force",
        "diff-force",
        "check-watch",
        "diff-watch",
        "force-watch",
        "quiet-verbose",
        "quiet-diff",
        "quiet-progress",
    ],
)
def test_usage_errors_exit_2(app, tmp_path, run, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)  # no settings where the test runs
    (tmp_path / "no_config").mkdir()
    status, _, err = run(*[a.format(tmp=tmp_path, app=app) for a in args])
    assert status == 2
    assert message in err
    assert not (tmp_path / "models").exists()


def test_the_package_works_under_any_name(app, tmp_path, run, load):
    """Modules import each other relatively; --package only names what the custom code calls the
    package, and its imports from it by that name become relative too."""
    edit_schema(
        app,
        "order",
        custom_code="from shop.models import Money\nfrom shop.models.customer import Customer\n\n"
        "def nothing(self) -> Money:\n    return Money(amount_minor=0, currency='EUR')\n\n"
        "def who(self) -> Customer | None:\n"
        "    return self.customer if isinstance(self.customer, Customer) else None\n",
    )
    out = tmp_path / "gen" / "models"
    assert run("generate", app, "--out", out, "--package", "shop.models")[:3:2] == (0, "")
    texts = {path.name: path.read_text() for path in out.glob("*.py")}
    absolute = re.compile(r"^\s*(from|import) (shop|models)\b", re.M)  # the package's own name
    assert not [name for name, text in texts.items() if absolute.search(text)]
    assert "from .customer import Customer\n" in texts["order.py"]
    assert "from . import Money\n" in texts["order.py"]
    assert "from ._cycle_reply import Review\n" in texts["review.py"]

    placed = tmp_path / "elsewhere" / "myapp"
    shutil.copytree(out, placed / "models")
    (placed / "__init__.py").write_text("")
    load(placed)
    models = importlib.import_module("myapp.models")
    order = models.Order.model_validate(GOOD_ORDER)
    assert (order.nothing().amount_minor, order.who()) == (0, None)
    assert type(order).__module__ == "myapp.models.order"
    assert importlib.import_module("myapp.models.review").Review is models.Review


def test_custom_code_that_imports_the_package_by_its_name_is_refused(app, out, run):
    edit_schema(app, "order", custom_code="import models.money\n")
    status, _, err = run("generate", app, "--out", out)
    assert status == 1
    assert (
        "Order: the custom code imports the models package by its name ('import models.money'), "
        "so the package would work only under that name; import from it relatively"
    ) in err


def test_help_leads_with_the_options(capsys):
    with pytest.raises(SystemExit) as info:
        cli.main(["generate", "--help"])
    assert info.value.code == 0
    text = capsys.readouterr().out
    head, _, rest = text.partition("\npositional arguments:\n")
    # The usage, then one line that says what the command does; the rest is in the README.
    usage, description = head.split("\n\n")
    assert usage.startswith("usage: velkor-models generate") and "\n" not in description.strip()
    for option in [
        "--out DIR",
        "--package NAME",
        "--force",
        "--verify",
        "--no-verify",
        "--jobs N",
        "--check",
        "--diff",
        "--watch",
        "--no-progress",
        "--quiet",
        "--verbose",
    ]:
        # Each option leads a line: "--out DIR, -o DIR" (3.12) or "--out, -o DIR" (3.13).
        flag, _, metavar = option.partition(" ")
        lines = [line for line in rest.splitlines() if re.match(rf" +{re.escape(flag)}\b", line)]
        assert lines and metavar in lines[0], option
    assert "pyproject.toml" in rest
    # The pointer to the rest: the documentation's address from the package's metadata.
    assert "README" in rest and rest.rstrip().endswith(" https://velkor-models.example.org/docs/")


@pytest.mark.parametrize(
    "flag, shown", [("--progress", True), ("--no-progress", False), (None, False)]
)
def test_progress_bar(app, out, run, flag, shown):
    status, _, err = run("generate", app, "--out", out, *([flag] if flag else []))
    assert status == 0
    assert ("0/10 [" in err) if shown else (err == "")


# ---- worker processes ----


def _cyclic_app(root: Path) -> Path:
    """Twenty models in cycles of one to five, with a base class inside a cycle."""
    for i in range(20):
        group = i - i % 5
        following = f"N{group + (i + 1) % 5}"
        schema = {"name": f"N{i}", "properties": {"next": {"type": [following, "Reference"]}}}
        if i % 5 == 1:
            schema["extends"] = f"N{group}"
        if i % 7 == 0:
            schema["properties"]["tags"] = {"type": "array", "items": "string", "options": ["a"]}
        (root / "config" / f"n{i}").mkdir(parents=True)
        (root / "config" / f"n{i}" / "model.json").write_text(json.dumps(schema))
    return root


def _broken_order_line(app: Path) -> None:
    edit_schema(app, "order_line", custom_code="def broken(self:\n    pass\n")
    (app / "config" / "copy").mkdir()
    (app / "config" / "copy" / "model.json").write_text('{"name": "Money"}')


@pytest.mark.parametrize(
    "make_app",
    [
        lambda tmp: Path(shutil.copytree(EXAMPLE_APP, tmp / "app")),
        lambda tmp: _cyclic_app(tmp / "app"),
        lambda tmp: _broken_order_line(Path(shutil.copytree(EXAMPLE_APP, tmp / "app")))
        or tmp / "app",
        lambda tmp: edit_schema(_cyclic_app(tmp / "app"), "n7", custom_code="def x(:\n")
        or tmp / "app",
    ],
    ids=["shop", "cycles", "failures", "a-cycle-fails"],
)
def test_workers_write_what_one_process_writes(tmp_path, run, monkeypatch, make_app):
    monkeypatch.setattr(generation_workers, "MIN_PARALLEL_MODULES", 0)  # workers for any run
    monkeypatch.setattr(generation_workers, "SPLIT_CLASSES", 2)  # every cycle rendered in parts
    app = make_app(tmp_path)
    results = {}
    # Workers forked from this process, and fresh interpreters (where fork is not safe).
    for jobs, start in ((1, None), (3, "fork"), (3, "spawn")):
        if start is not None:
            monkeypatch.setattr(generation_workers, "start_method", lambda start=start: start)
        out = tmp_path / f"jobs{jobs}-{start}" / "models"
        status, stdout, err = run("generate", app, "--out", out, "--jobs", jobs)
        texts = {p.name: p.read_text() for p in sorted(out.glob("*.py"))}
        results[start] = (status, stdout.replace(str(out), "OUT"), err.replace(str(out), "OUT"))
        results[start] += (texts,)
    assert results[None] == results["fork"] == results["spawn"]
    assert results[None][3]  # something was written


def test_the_formatters_stand_ins_change_no_text(tmp_path, run, monkeypatch):
    """A run hands the forge stand-ins for black and isort that build each configuration once;
    without them, every file comes out the same."""
    app = Path(shutil.copytree(EXAMPLE_APP, tmp_path / "app"))
    _cyclic_app(app)  # both shapes in one application: custom imports, cycles, options
    texts = []
    for label in ("stand-ins", "formatters"):
        if label == "formatters":
            monkeypatch.setattr(generation_workers, "formatters_cached", contextlib.nullcontext)
        out = tmp_path / label / "models"
        assert run("generate", app, "--out", out, "--jobs", 1, "--no-verify")[0] == 0
        texts.append({p.name: p.read_text() for p in sorted(out.glob("*.py"))})
    assert texts[0] == texts[1]
    assert len(texts[0]) > len(MODELS)


@pytest.mark.skipif(sys.platform != "linux", reason="workers are forked on Linux only")
@pytest.mark.parametrize("jobs", [2, 3], ids=["the-only-worker", "one-of-two"])
def test_a_worker_that_dies_fails_only_the_module_it_held(tmp_path, run, monkeypatch, load, jobs):
    """Each worker is killed (SIGKILL, as the out-of-memory killer does) in the middle of the
    second module it renders; the run renders everything else in the processes it has left."""
    monkeypatch.setattr(generation_workers, "MIN_PARALLEL_MODULES", 0)
    monkeypatch.setattr(generation_workers, "start_method", lambda: "fork")
    app = tmp_path / "app"
    for i in range(30):
        (app / "config" / f"m{i}").mkdir(parents=True)
        (app / "config" / f"m{i}" / "model.json").write_text(json.dumps({"name": f"M{i}"}))
    run_pid = os.getpid()
    real = generation_workers.render_checked
    rendered = []  # in a forked worker: the modules that worker rendered

    def dies_on_its_second(module, *args):
        if os.getpid() != run_pid:
            rendered.append(module.name)
            if len(rendered) == 2:
                os.kill(os.getpid(), signal.SIGKILL)
        return real(module, *args)

    monkeypatch.setattr(generation_workers, "render_checked", dies_on_its_second)
    out = tmp_path / "models"
    status, stdout, err = run("generate", app, "--out", out, "--jobs", jobs)
    assert status == 1
    died = re.findall(
        r"^error: \S+: (M\d+): the worker process rendering it died "
        r"\(killed by SIGKILL, as when the system runs out of memory\)$",
        err,
        re.M,
    )
    assert len(died) == jobs - 1 and err.count("error:") == jobs - 1, err
    assert (
        stdout.splitlines()[-1]
        == f"{31 - jobs} generated, 0 unchanged, 0 skipped, {jobs - 1} failed"
    )
    assert sorted(load(out).__all__) == sorted(f"M{i}" for i in range(30) if f"M{i}" not in died)


@pytest.mark.skipif(sys.platform != "linux", reason="workers are forked on Linux only")
def test_a_worker_that_dies_on_a_part_fails_its_module_only(tmp_path, run, monkeypatch, load):
    """A module rendered in parts fails when the worker rendering one of them dies (here the only
    worker, on the first part it renders); its other parts are dropped, and the run renders every
    other module itself."""
    monkeypatch.setattr(generation_workers, "MIN_PARALLEL_MODULES", 0)
    monkeypatch.setattr(generation_workers, "SPLIT_CLASSES", 5)  # the cycles of five
    monkeypatch.setattr(generation_workers, "start_method", lambda: "fork")
    app = _cyclic_app(tmp_path / "app")
    run_pid = os.getpid()
    real = generation_workers.render_share_checked

    def dies(*args):
        if os.getpid() != run_pid:
            os.kill(os.getpid(), signal.SIGKILL)
        return real(*args)

    monkeypatch.setattr(generation_workers, "render_share_checked", dies)
    out = tmp_path / "models"
    status, stdout, err = run("generate", app, "--out", out, "--jobs", 2)
    assert status == 1
    died = re.findall(r"^error: \S+: N(\d+): the worker process rendering it died", err, re.M)
    assert len(died) == 1 and err.count("error:") == 1, err
    cycle = range(int(died[0]), int(died[0]) + 5)
    assert stdout.splitlines()[-1] == "15 generated, 0 unchanged, 0 skipped, 5 failed"
    assert sorted(load(out).__all__) == sorted(f"N{i}" for i in range(20) if i not in cycle)


@pytest.mark.skipif(sys.platform != "linux", reason="workers are forked on Linux only")
def test_the_parts_of_the_module_asked_for_go_to_the_workers(tmp_path, run, monkeypatch):
    """When the run asks for a module of which no part is taken yet, this process renders one
    part and the workers take the others: none is lost (which would leave the run waiting for
    ever). Parts rendered here are slowed down so that the worker is free by then."""
    monkeypatch.setattr(generation_workers, "MIN_PARALLEL_MODULES", 0)
    monkeypatch.setattr(generation_workers, "SPLIT_CLASSES", 5)
    monkeypatch.setattr(generation_workers, "WORKER_QUEUE", 1)
    monkeypatch.setattr(generation_workers, "start_method", lambda: "fork")
    app = _cyclic_app(tmp_path / "app")
    run_pid = os.getpid()
    real = generation_workers.render_share_checked

    def slow_here(*args):
        if os.getpid() == run_pid:
            time.sleep(0.3)
        return real(*args)

    monkeypatch.setattr(generation_workers, "render_share_checked", slow_here)

    def hung(*_):
        raise AssertionError("the run waits for a part that no process renders")

    previous = signal.signal(signal.SIGALRM, hung)
    signal.setitimer(signal.ITIMER_REAL, 60)
    try:
        status, stdout, _ = run("generate", app, "--out", tmp_path / "models", "--jobs", 2)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert status == 0 and stdout.splitlines()[-1].startswith("20 generated")


def _workers(pid: int) -> set[int]:
    """The worker processes among the children of ``pid``: forked ones run its command line,
    spawned ones multiprocessing's."""
    found = set()
    command = Path(f"/proc/{pid}/cmdline").read_bytes()
    for task in Path(f"/proc/{pid}/task").iterdir():
        for child in (task / "children").read_text().split():
            with contextlib.suppress(OSError):
                cmdline = Path(f"/proc/{child}/cmdline").read_bytes()
                if cmdline == command or b"spawn_main" in cmdline:
                    found.add(int(child))
    return found


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="needs /proc")
@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_an_interrupted_run_stops_its_workers(tmp_path, signum, status):
    app = _cyclic_app(tmp_path / "app")
    for i in range(20, 120):
        (app / "config" / f"m{i}").mkdir(parents=True)
        (app / "config" / f"m{i}" / "model.json").write_text(json.dumps({"name": f"M{i}"}))
    out = tmp_path / "models"
    process = subprocess.Popen(
        [sys.executable, "-m", "velkor_models", "generate", str(app), "--out", str(out)]
        + ["--jobs", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
        start_new_session=True,  # a Ctrl-C at a terminal goes to the whole process group
    )
    assert process.stdout is not None
    workers: set[int] = set()
    for line in process.stdout:
        workers |= _workers(process.pid)
        if line.startswith("generated ") and workers:
            break
    os.killpg(process.pid, signum)
    rest, err = process.communicate(timeout=60)
    assert process.returncode == status, err
    assert "Traceback" not in err and "KeyboardInterrupt" not in err
    for pid in workers:  # stopped and reaped before the run ended
        assert not Path(f"/proc/{pid}").exists()
    assert rest.splitlines()[-1].endswith(f"(interrupted by {signal.Signals(signum).name})")
    assert not [p for p in out.iterdir() if p.name.endswith(".tmp")]


def _children(pid: int) -> set[int]:
    found = set()
    for task in Path(f"/proc/{pid}/task").iterdir():
        found |= {int(child) for child in (task / "children").read_text().split()}
    return found


def _cmdline(pid: int) -> bytes:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes()
    except OSError:
        return b""


def _ended(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


@pytest.mark.skipif(not Path("/proc/self/task").is_dir(), reason="needs /proc")
@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_a_killed_run_leaves_no_process_behind(tmp_path, start):
    """SIGKILL gives the run no chance to stop its workers: they, and the verify interpreter,
    must notice on their own."""
    app = _cyclic_app(tmp_path / "app")
    for i in range(20, 120):
        (app / "config" / f"m{i}").mkdir(parents=True)
        (app / "config" / f"m{i}" / "model.json").write_text(json.dumps({"name": f"M{i}"}))
    script = (
        "import sys\n"
        "import velkor_models.generation.workers as workers\n"
        f"workers.start_method = lambda: {start!r}\n"
        "from velkor_models.cli import main\n"
        "if __name__ == '__main__':\n"
        "    sys.exit(main(sys.argv[1:]))\n"
    )
    (tmp_path / "run.py").write_text(script)
    process = subprocess.Popen(
        [sys.executable, str(tmp_path / "run.py"), "generate", str(app)]
        + ["--out", str(tmp_path / "models"), "--jobs", "2"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    )
    assert process.stdout is not None
    children: set[int] = set()
    for line in process.stdout:
        children |= _children(process.pid)
        if line.startswith("generated ") and _workers(process.pid):
            break
    verifiers = [pid for pid in children if b"import importlib" in _cmdline(pid)]
    assert _workers(process.pid) and verifiers
    process.kill()
    process.communicate(timeout=60)
    deadline = time.monotonic() + 30
    while not all(_ended(pid) for pid in children) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert [pid for pid in children if not _ended(pid)] == []


# ---- --check, --diff and orphans ----


def _orphan(app, out):
    (out / "old_model.py").write_text("# Generated by velkor-models from config/old.\n")


def _remove_customer_module(app, out):
    (out / "customer.py").unlink()


def _change_money(app, out):
    _add_property(app)


def _edit_by_hand(app, out):
    with open(out / "order.py", "a") as module:
        module.write("# a line added by hand\n")
    shared = out / "_cycle_reply.py"
    shared.write_text(shared.read_text().replace("text: str", "text: str | None"))


def _drop_review(app, out):
    # Reply no longer has a cycle: its shared module goes, and so does review.py.
    shutil.rmtree(app / "config" / "review")
    edit_schema(app, "reply", properties={"text": {"type": "string"}})


@pytest.mark.parametrize(
    "change, listed",
    [
        (None, []),
        (_change_money, ["changed money.py"]),
        (_remove_customer_module, ["missing customer.py"]),
        (_orphan, ["orphaned old_model.py"]),
        (_edit_by_hand, ["edited _cycle_reply.py", "edited order.py"]),
        (
            _drop_review,
            [
                "changed __init__.py",
                "changed reply.py",
                "orphaned _cycle_reply.py",
                "orphaned review.py",
            ],
        ),
    ],
    ids=["current", "stale", "missing", "orphan", "edited", "cycle-gone"],
)
def test_check_lists_what_a_run_would_change_and_writes_nothing(
    app, out, run, monkeypatch, change, listed
):
    (out / "notes.py").parent.mkdir(parents=True)
    (out / "notes.py").write_text("# not generated: neither an orphan nor touched\n")
    run("generate", app, "--out", out)
    if change:  # the only difference from what the run left (and recorded, see test below)
        change(app, out)
    before = snapshot(out)

    def no_formatting(*args, **kwargs):
        raise AssertionError("a module was rendered")

    with monkeypatch.context() as patched:  # the recorded inputs decide: nothing is rendered
        patched.setattr(generation_workers, "render_checked", no_formatting)
        status, stdout, err = run("generate", app, "--out", out, "--check")
    assert snapshot(out) == before
    lines = [line.replace(f"{out}/", "") for line in stdout.splitlines()]
    assert sorted(lines[:-1]) == listed
    assert (status, err) == ((1 if listed else 0), "")

    # A run brings the package up to date: then the check finds nothing.
    assert run("generate", app, "--out", out)[0] == 0
    assert run("generate", app, "--out", out, "--check")[:2] == (
        0,
        "13 current, 0 changed, 0 edited, "
        "0 missing, 0 orphaned, 0 failed\n".replace("13", str(len(list(out.glob("*.py"))) - 1)),
    )
    assert (out / "notes.py").exists()


def test_a_check_of_an_unchanged_package_loads_neither_pydantic_nor_the_generator(app, out, run):
    """A complete run records what its package depends on; a check that finds it all alike says
    what the full check says, having hashed files and nothing more."""
    assert run("generate", app, "--out", out)[0] == 0
    code = (
        "import sys\n"
        "from velkor_models.cli import main\n"
        f"status = main(['generate', {str(app)!r}, '--out', {str(out)!r}, '--check'])\n"
        "loaded = [m for m in sys.modules if m.partition('.')[0] in ('pydantic', 'black', 'ruff')]\n"
        "loaded += [m for m in sys.modules if m.startswith('velkor_models.generation.plan')]\n"
        "print(status, loaded)\n"
    )
    quick = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert quick.returncode == 0, quick.stderr
    (out / ".velkor-models-state").unlink()  # the full check, for comparison
    status, stdout, err = run("generate", app, "--out", out, "--check")
    assert (status, err) == (0, "")
    assert quick.stdout == f"{stdout}0 []\n"


def test_only_a_run_that_leaves_the_package_current_records_it(app, out, run):
    state = out / ".velkor-models-state"
    edit_schema(app, "money", custom_code="import math\n\nX: ClassVar[float] = math.sqrt(-1)\n")
    assert run("generate", app, "--out", out)[0] == 1
    assert not state.exists()
    edit_schema(app, "money", custom_code="")
    assert run("generate", app, "--out", out)[0] == 0
    assert state.exists()
    # One recorded before a change that a run then fails on is stale: no check takes it for
    # current, and the run removes it.
    edit_schema(app, "money", properties={"amount_minor": {"type": "Nope"}})
    status, stdout, _ = run("generate", app, "--out", out, "--check")
    assert status == 1 and " 0 failed" not in stdout
    assert run("generate", app, "--out", out)[0] == 1
    assert not state.exists()


def test_diff_shows_each_change(app, out, run):
    run("generate", app, "--out", out)
    _add_property(app)
    _orphan(app, out)
    (out / "customer.py").unlink()
    status, stdout, _ = run("generate", app, "--out", out, "--diff")
    assert status == 1
    assert f"--- {out / 'money.py'}\n+++ {out / 'money.py'}\n" in stdout
    assert "+    note: Optional[str] = None\n" in stdout
    assert f"--- /dev/null\n+++ {out / 'customer.py'}\n" in stdout
    assert f"--- {out / 'old_model.py'}\n+++ /dev/null\n" in stdout
    assert "order.py" not in stdout  # current: neither rendered nor shown


def test_a_run_removes_orphans_but_keeps_what_it_did_not_write(app, out, run):
    run("generate", app, "--out", out)
    _orphan(app, out)
    (out / "notes.py").write_text("# mine\n")
    shutil.rmtree(app / "config" / "category")
    status, stdout, _ = run("generate", app, "--out", out)
    assert status == 0
    assert f"removed {out / 'category.py'}: no model of the application generates it" in stdout
    assert not (out / "category.py").exists() and not (out / "old_model.py").exists()
    assert (out / "notes.py").read_text() == "# mine\n"


def test_an_unreadable_schema_removes_no_module(app, out, run):
    run("generate", app, "--out", out)
    (app / "config" / "money" / "model.json").write_text("{not json")
    assert run("generate", app, "--out", out)[0] == 1
    assert (out / "money.py").exists()


# ---- every instant of a run ----

_IMPORT_EACH = """
import importlib, json, sys
found = {}
for folder in sys.argv[1:]:
    for name in [m for m in sys.modules if m == "models" or m.startswith("models.")]:
        del sys.modules[name]
    sys.path.insert(0, folder)
    importlib.invalidate_caches()
    try:
        package = importlib.import_module("models")
        for name in package.__all__:
            try:
                getattr(package, name)
            except Exception as exc:
                found.setdefault(folder, []).append(f"{name}: {type(exc).__name__}: {exc}")
    except Exception as exc:
        found.setdefault(folder, []).append(f"models: {type(exc).__name__}: {exc}")
    sys.path.remove(folder)
print(json.dumps(found))
"""


def test_the_package_imports_at_every_instant_of_a_run(app, out, run, monkeypatch, tmp_path):
    """Whichever step a kill -9 lands after, every model that the index lists imports: its module
    and the modules that it imports are there and whole."""
    run("generate", app, "--out", out)
    edit_schema(app, "postal_address", module="address")  # a module moves
    shutil.rmtree(app / "config" / "review")  # a cycle ends: its shared module goes
    edit_schema(app, "reply", properties={"text": {"type": "string"}})
    shutil.rmtree(app / "config" / "category")  # a model goes
    edit_schema(app, "order_line", custom_code="def broken(self:\n    pass\n")  # models fail
    edit_schema(app, "customer", name="Client", module="customer")  # a name leaves its module
    broken = {
        "name": "Broken",
        "custom_code": "import math\n\nX: ClassVar[float] = math.sqrt(-1)\n",
    }
    _write("config/broken/model.json", json.dumps(broken))(app)  # dropped by the verify step

    instants: list[Path] = []
    real_replace, real_unlink = os.replace, os.unlink

    steps: list[str] = []

    def keep_instant(step: str) -> None:
        copy = tmp_path / "instants" / str(len(instants)) / "models"
        shutil.copytree(out, copy, ignore=shutil.ignore_patterns("__pycache__"))
        instants.append(copy.parent)
        steps.append(step)

    def replace(source, target, *args, **kwargs):
        real_replace(source, target, *args, **kwargs)
        if Path(target).parent == out:
            keep_instant(f"wrote {Path(target).name}")

    def unlink(path, *args, **kwargs):
        real_unlink(path, *args, **kwargs)
        if Path(path).parent == out and Path(path).suffix == ".py":
            keep_instant(f"removed {Path(path).name}")

    with monkeypatch.context() as patched:
        patched.setattr(os, "replace", replace)
        patched.setattr(os, "unlink", unlink)
        status, stdout, err = run("generate", app, "--out", out)
    assert status == 1
    for gone in ("postal_address", "review", "_cycle_reply", "category"):
        assert f"removed {out / f'{gone}.py'}" in stdout
    assert "Broken: the written module does not work" in err
    assert {"wrote __init__.py", "wrote address.py", "removed postal_address.py"} <= set(steps)
    checked = subprocess.run(
        [sys.executable, "-c", _IMPORT_EACH, *map(str, instants)],
        capture_output=True,
        text=True,
    )
    assert checked.returncode == 0, checked.stderr
    problems = {
        steps[instants.index(Path(folder))]: found
        for folder, found in json.loads(checked.stdout).items()
    }
    # Broken's own code raises until the verify step takes it out of the index; nothing else may.
    assert {problem for found in problems.values() for problem in found} <= {
        "Broken: ValueError: math domain error"
    }, problems


def test_no_module_is_removed_while_the_index_could_not_be_written(
    app, out, run, monkeypatch, load
):
    run("generate", app, "--out", out)
    edit_schema(app, "postal_address", module="address")
    real_replace = os.replace

    def replace(source, target, *args, **kwargs):
        if Path(target).name == "__init__.py":
            raise OSError(28, "No space left on device")
        real_replace(source, target, *args, **kwargs)

    with monkeypatch.context() as patched:
        patched.setattr(os, "replace", replace)
        status, stdout, err = run("generate", app, "--out", out)
    assert status == 1
    assert f"{out / '__init__.py'}: [Errno 28] No space left on device" in err
    assert "removed " not in stdout and (out / "postal_address.py").exists()
    # The old index still lists postal_address.py, which is still there.
    assert load(out).Order.model_validate({**GOOD_ORDER, "ship_to": None}).id == "o-1"
    assert load(out).PostalAddress.__module__ == "models.postal_address"
    assert run("generate", app, "--out", out)[0] == 0
    assert not (out / "postal_address.py").exists()


def test_a_run_stopped_before_its_check_leaves_the_check_to_the_next(app, out, run, monkeypatch):
    """Modules written but never imported by the check (Ctrl-C, or a kill, while it runs): the
    next run checks them although it finds nothing to write, instead of reporting success on a
    package that nothing imported."""
    run("generate", app, "--out", out)
    edit_schema(app, "money", custom_code="import math\n\nX: ClassVar[float] = math.sqrt(-1)\n")

    def stopped(self, models, samples=None):
        raise KeyboardInterrupt

    with monkeypatch.context() as patched:
        patched.setattr(generation_run.Verifier, "check", stopped)
        assert run("generate", app, "--out", out)[0] == 130
    status, stdout, err = run("generate", app, "--out", out)
    assert status == 1
    assert "Money: the written module does not work: importing models.money fails" in err
    assert "money" not in (out / "__init__.py").read_text()
    # The check is done and the index says what it found: no mark is left.
    assert [p.name for p in out.iterdir() if p.name.startswith(".")] == []


# ---- settings in pyproject.toml ----


@pytest.fixture
def project(tmp_path, monkeypatch):
    """A project whose pyproject.toml sets everything, run from a folder two levels below, with
    a pyproject.toml without the table in between (passed over, as ruff does)."""
    root = tmp_path / "project"
    shutil.copytree(EXAMPLE_APP, root / "schemas" / "app")
    (root / "pyproject.toml").write_text(
        '[project]\nname = "shop"\n\n'
        "[tool.velkor-models]\n"
        'app-root = "schemas/app"\nout = "src/models"\njobs = 1\nverify = false\n'
    )
    (root / "sub").mkdir()
    (root / "sub" / "pyproject.toml").write_text('[tool.other]\nkey = "value"\n')
    (root / "sub" / "deeper").mkdir()
    monkeypatch.chdir(root / "sub" / "deeper")
    calls = []  # (jobs, verify) of each run
    real_renderer = generation_run.renderer

    def renderer(modules, plan, app_root, out_dir, jobs):
        calls.append(jobs)
        return real_renderer(modules, plan, app_root, out_dir, jobs)

    monkeypatch.setattr(generation_run, "renderer", renderer)
    monkeypatch.setattr(
        generation_run.Verifier, "check", lambda self, models, samples=None: calls.append("v") or []
    )
    return root, calls


def test_settings_come_from_the_nearest_pyproject_with_the_table(project, run, load):
    root, calls = project
    status, stdout, err = run("generate", "--verbose")
    assert (status, err) == (0, "")
    assert stdout.splitlines()[0] == f"settings from {root / 'pyproject.toml'}"
    # Paths are relative to the file's folder, not to where the command runs.
    assert f"generated Order -> {root / 'src' / 'models' / 'order.py'}" in stdout
    assert calls == [1]  # jobs = 1, verify = false
    assert load(root / "src" / "models").Order.model_validate(GOOD_ORDER).id == "o-1"


def test_options_override_the_settings(project, run, tmp_path):
    root, calls = project
    out = tmp_path / "elsewhere" / "models"
    status, stdout, _ = run("generate", "--out", out, "--jobs", 2, "--verify", "--quiet")
    assert status == 0
    assert calls == [2, "v"]
    assert (out / "order.py").exists() and not (root / "src").exists()
    assert stdout == "10 generated, 0 unchanged, 0 skipped, 0 failed\n"


@pytest.mark.parametrize(
    "table, message",
    [
        ('app-roots = "app"', "unknown key 'app-roots' (did you mean 'app-root'?)"),
        (
            "colour = 1",
            "unknown key 'colour'; known: app-root, out, package, jobs, verify, formatter",
        ),
        (
            "app-root = 3",
            "app-root must be a path (a string, relative to this file's folder), not 3",
        ),
        ('out = ""', "out must be a path (a string, relative to this file's folder), not ''"),
        ("package = ['a']", "package must be a string, not ['a']"),
        ("jobs = 0", "jobs must be a positive whole number, not 0"),
        ("jobs = true", "jobs must be a positive whole number, not True"),
        ('jobs = "2"', "jobs must be a positive whole number, not '2'"),
        ('verify = "no"', "verify must be true or false, not 'no'"),
        ('formatter = "yapf"', "formatter must be 'black' or 'ruff', not 'yapf'"),
    ],
    ids=lambda value: value if " = " in value else "",
)
def test_bad_settings_are_usage_errors_naming_the_file_and_the_key(
    tmp_path, run, monkeypatch, table, message
):
    (tmp_path / "pyproject.toml").write_text(f"[tool.velkor-models]\n{table}\n")
    monkeypatch.chdir(tmp_path)
    status, stdout, err = run("generate", EXAMPLE_APP, "--out", tmp_path / "models")
    assert (status, stdout) == (2, "")
    where = f"{tmp_path / 'pyproject.toml'}: [tool.velkor-models]"
    assert err == f"velkor-models: error: {where}: {message}\n"
    assert not (tmp_path / "models").exists()


def test_a_pyproject_that_is_not_toml_is_a_usage_error(tmp_path, run, monkeypatch):
    (tmp_path / "pyproject.toml").write_text("[tool.velkor-models\n")
    monkeypatch.chdir(tmp_path)
    status, _, err = run("generate", EXAMPLE_APP, "--out", tmp_path / "models")
    assert status == 2
    assert f"{tmp_path / 'pyproject.toml'}: cannot read its settings: " in err


# ---- generate --watch ----


class _Lines:
    """The lines a process prints, read as they come, each wait bounded."""

    def __init__(self, stream):
        import queue
        import threading

        self._queue: queue.Queue[str | None] = queue.Queue()
        self.seen: list[str] = []

        def read():
            for line in stream:
                self._queue.put(line.rstrip("\n"))
            self._queue.put(None)

        threading.Thread(target=read, daemon=True).start()

    def until(self, wanted, timeout: float = 120) -> str:
        deadline = time.monotonic() + timeout
        while True:
            line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            assert line is not None, f"ended before {wanted!r}: {self.seen}"
            self.seen.append(line)
            if wanted(line):
                return line


def _summary(line: str) -> bool:
    return bool(re.fullmatch(r"\d+ generated, \d+ unchanged, \d+ skipped, \d+ failed", line))


@pytest.mark.parametrize("events", [True, False], ids=["file-events", "polling"])
def test_watch_regenerates_on_change_survives_a_broken_schema_and_stops_on_ctrl_c(tmp_path, events):
    app = Path(shutil.copytree(EXAMPLE_APP, tmp_path / "app"))
    out = app / "generated" / "models"  # in the watched folder: its own writes start no run
    script = tmp_path / "watch.py"
    script.write_text(
        "import sys\n"
        + ("" if events else "sys.modules['watchfiles'] = None  # as where it is not installed\n")
        + "from velkor_models.cli import main\n"
        "sys.exit(main(sys.argv[1:]))\n"
    )
    with subprocess.Popen(
        [sys.executable, str(script), "generate", str(app), "--out", str(out), "--watch"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONUNBUFFERED": "1"},
    ) as process:
        try:
            lines, errors = _Lines(process.stdout), _Lines(process.stderr)
            assert lines.until(_summary) == "10 generated, 0 unchanged, 0 skipped, 0 failed"
            how = "file events" if events else "polling every 0.1 s"
            lines.until(lambda line: line.startswith(f"watching {app} for changes ({how})"))

            add_property(app, "money", "note", {"type": "string"})
            assert lines.until(_summary) == "1 generated, 9 unchanged, 0 skipped, 0 failed"
            assert "note: Optional[str]" in (out / "money.py").read_text()

            # Saved half-typed: the run fails, the watch goes on.
            (app / "config" / "money" / "model.json").write_text('{"name": "Money", "propert')
            assert lines.until(_summary) == "0 generated, 5 unchanged, 0 skipped, 5 failed"
            errors.until(lambda line: line.startswith(f"error: {app / 'config/money/model.json'}"))

            shutil.copy(EXAMPLE_APP / "config" / "money" / "model.json", app / "config" / "money")
            assert lines.until(_summary) == "1 generated, 9 unchanged, 0 skipped, 0 failed"
            assert "note:" not in (out / "money.py").read_text()

            process.send_signal(signal.SIGINT)
            assert process.wait(timeout=60) == 130
            lines.until(lambda line: line == f"stopped watching {app}")
        finally:
            process.kill()
    assert not [line for line in errors.seen if "Traceback" in line]
    listed = subprocess.run(
        [sys.executable, "-c", "import models; print(len(models.__all__), models.Order)"],
        cwd=out.parent,
        capture_output=True,
        text=True,
    )
    assert listed.stdout == "10 <class 'models.order.Order'>\n", listed.stderr


# ---- the pre-commit hook ----


def test_the_pre_commit_hook_checks_the_package_with_the_projects_settings(tmp_path):
    import shlex

    import yaml

    hooks = yaml.safe_load((EXAMPLE_APP.parents[2] / ".pre-commit-hooks.yaml").read_text())
    [hook] = hooks
    assert (hook["id"], hook["language"], hook["pass_filenames"]) == (
        "velkor-models-check",
        "python",
        False,
    )
    project = tmp_path / "project"
    app = Path(shutil.copytree(EXAMPLE_APP, project / "app"))
    (project / "pyproject.toml").write_text(
        '[tool.velkor-models]\napp-root = "app"\nout = "models"\n'
    )
    # The hook's environment has the package installed, with its command on PATH.
    path = f"{Path(sys.executable).parent}{os.pathsep}{os.environ.get('PATH', '')}"

    def commit():
        command = [*shlex.split(hook["entry"]), *hook.get("args", [])]
        done = subprocess.run(
            command, cwd=project, capture_output=True, text=True, env={**os.environ, "PATH": path}
        )
        return done.returncode, done.stdout.splitlines()

    status, lines = commit()
    assert status == 1 and f"missing {project / 'models' / 'order.py'}" in lines
    assert cli.main(["generate", str(app), "--out", str(project / "models")]) == 0
    status, lines = commit()
    assert (status, lines[-1]) == (0, "13 current, 0 changed, 0 edited, 0 missing, 0 orphaned, 0 failed")
    add_property(app, "money", "note", {"type": "string"})
    status, lines = commit()
    assert status == 1 and f"changed {project / 'models' / 'money.py'}" in lines
