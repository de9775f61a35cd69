"""Reading an application: what each mistake in it says, what is refused, and that no input,
however odd, ends a run with a traceback."""

import base64
import json
import os
import re
from pathlib import Path
from typing import Any, Literal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from pydantic import BaseModel, ConfigDict, ValidationError, field_validator

import velkor_models.cli as cli
import velkor_models.generation.read as read
from velkor_models.generation.plan import plan_models
from velkor_models.generation.read import Application, SchemaSource, read_application
from velkor_models.generation.render import render_module
from velkor_models.schemas.loaders.record_errors import explain
from velkor_utils.models.records.schema import ObjectSchema

AUTHOR = {"name": "Author", "properties": {"name": {"type": "string"}}}
BOOK = {
    "name": "Book",
    "properties": {
        "title": {"type": "string"},
        "ISBN": {"type": "string"},
        "author": {"type": "Author"},
        "genre": {"type": "string", "options_set": "genres"},
    },
    "required": ["title"],
}
GENRES = {"name": "genres", "options": ["novel", "poetry"]}

# What no message may show: the records' class names, pydantic's codes, reprs and pages.
INTERNALS = re.compile(
    r"ObjectSchema|PropertyData|OptionSchema|validation error|type=|input_value|https?://|Traceback"
)


def write(root: Path, relative: str, content: object) -> Path:
    """Writes bytes or text as they are, anything else as JSON."""
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        path.write_bytes(content)
    elif isinstance(content, str):
        path.write_text(content, encoding="utf-8")
    else:
        path.write_text(json.dumps(content))
    return path


def make_app(root: Path) -> Path:
    write(root, "config/author/model.json", AUTHOR)
    write(root, "config/book/model.json", BOOK)
    write(root, "options/genres.json", GENRES)
    return root


def book(**changes: object) -> dict:
    return {**BOOK, **changes}


def book_property(name: str, prop: object) -> dict:
    return book(properties={**BOOK["properties"], name: prop})


def book_text(default: str) -> str:
    """Book's schema as text, with the raw JSON ``default`` as a property's default."""
    text = json.dumps(book_property("extra", {"type": "any", "default": "@"}))
    return text.replace('"@"', default)


AT = book_text("@").index("@") + 1  # the column of that default


# ---- a message for every mistake ----

B = "config/book/model.json"
A = "config/author/model.json"
MISTAKES = {
    # The file's structure, in the format's words.
    "misspelt-key": (
        {B: book_property("status", {"type": "string", "opitons": ["a"]})},
        [f"error: {B}: Book: property 'status': unknown key 'opitons' (did you mean 'options'?)"],
    ),
    "misspelt-top-key": (
        {B: {"name": "Book", "propertes": {}}},
        [f"error: {B}: Book: unknown key 'propertes' (did you mean 'properties'?)"],
    ),
    "schema-pointer-misspelt": (
        {B: {"schema": "../../model.schema.json", **BOOK}},
        [f"error: {B}: Book: unknown key 'schema' (did you mean '$schema'?)"],
    ),
    "schema-pointer-not-text": (
        {B: {"$schema": 1, **BOOK}},
        [f'error: {B}: Book: "$schema" must be a string, not a number (1)'],
    ),
    "missing-name": (
        {B: {"properties": BOOK["properties"]}},
        [f'error: {B}: missing "name"'],
    ),
    "missing-type": (
        {B: book_property("pages", {"default": 1})},
        [f"error: {B}: Book: property 'pages': missing \"type\""],
    ),
    "required-not-a-property": (
        {B: book(required=["titel"])},
        [
            f"error: {B}: Book: required names 'titel', which is not a property (did you mean 'title'?)"
        ],
    ),
    "required-in-another-case": (
        {B: book(required=["isbn", "nme"])},
        [
            f"error: {B}: Book: required names 'isbn', 'nme', which are not properties "
            "(did you mean 'ISBN' for 'isbn'?)"
        ],
    ),
    "type-of-the-wrong-kind": (
        {B: book_property("pages", {"type": 3})},
        [
            f"error: {B}: Book: property 'pages': \"type\" must be a string or an array of "
            "strings, not a number (3)"
        ],
    ),
    "union-with-a-number": (
        {B: book_property("pages", {"type": ["integer", 3]})},
        [f"error: {B}: Book: property 'pages': \"type\" item 1 must be a string, not a number (3)"],
    ),
    "property-not-an-object": (
        {B: book_property("pages", "integer")},
        [f"error: {B}: Book: property 'pages' must be an object, not a string (\"integer\")"],
    ),
    "required-not-a-list": (
        {B: book(required="title")},
        [f'error: {B}: Book: "required" must be an array of strings, not a string ("title")'],
    ),
    "record-validator": (
        {B: book(name="1Book")},
        [f"error: {B}: \"name\": class name '1Book' is not a valid Python identifier"],
    ),
    "model-validator": (
        {B: book_property("tags", {"type": "array"})},
        [f"error: {B}: Book: property 'tags': a property of type 'array' needs 'items'"],
    ),
    "several-in-one-file": (
        {B: {"name": "Book", "properties": {"a": {}}, "extends": 1}},
        [
            f'error: {B}: Book: "extends" must be a string, not a number (1); '
            "Book: property 'a': missing \"type\""
        ],
    ),
    "option-set-structure": (
        {"options/genres.json": {"name": "genres", "opts": ["novel"]}},
        [
            "error: options/genres.json: genres: missing \"options\"; genres: unknown key 'opts' "
            "(did you mean 'options'?)",
            f"error: {B}: Book: property 'genre': depends on option set 'genres', which failed",
        ],
    ),
    "file-not-an-object": (
        {B: json.dumps("Book")},
        [f'error: {B}: the file must hold an object (or an array of them), not a string ("Book")'],
    ),
    "list-element-not-an-object": (
        {A: [AUTHOR, 3]},
        [
            f"error: {A}: element 1 must be an object, not a number (3)",
            f"error: {B}: Book: depends on Author, which failed",
        ],
    ),
    # The file's text.
    "invalid-json": (
        {B: '{\n  "name": "Book",\n  "properties": {,}\n}'},
        [f"error: {B}:3:18: invalid JSON: Expecting property name enclosed in double quotes"],
    ),
    "empty-file": ({B: ""}, [f"error: {B}: the file is empty"]),
    "not-utf8": (
        {B: '{"name": "Book", "description": "café"}'.encode("latin-1")},
        [
            f"error: {B}:1:37: not UTF-8: byte 0xe9 is not part of a UTF-8 character; save the "
            "file as UTF-8"
        ],
    ),
    "utf16": (
        {B: json.dumps(BOOK).encode("utf-16")},
        [f"error: {B}: not UTF-8: the file is UTF-16 (or UTF-32); save it as UTF-8"],
    ),
    "duplicate-key": (
        {B: '{"name": "Book",\n "properties": {}, "name": "Novel"}'},
        [f"error: {B}:2:20: duplicate key 'name': an object gives each key once"],
    ),
    "nan": (
        {B: book_text("NaN")},
        [f"error: {B}:1:{AT}: invalid JSON: NaN is not a JSON value"],
    ),
    "infinite-number": (
        {B: book_text("-1e999")},
        [f"error: {B}:1:{AT}: the number -1e999 is too large"],
    ),
    "integer-too-long": (
        {B: book_text("9" * 5000)},
        [f"error: {B}:1:{AT}: an integer of more than 4300 digits"],
    ),
    "lone-surrogate": (
        {B: book_text('["ok", "\\ud800"]')},
        [
            f"error: {B}:1:{AT + 7}: a string holds a lone surrogate (a \\u escape of half a character)"
        ],
    ),
    "nested-too-deeply": (
        {B: book_text("[" * 150 + "]" * 150)},
        [f"error: {B}:1:{AT + 97}: nested deeper than 100 levels of arrays and objects"],
    ),
    "nested-deeper-than-the-stack": (
        {"options/genres.json": "[" * 100_000 + "]" * 100_000},
        [
            "error: options/genres.json:1:101: nested deeper than 100 levels of arrays and objects",
            f"error: {B}: Book: property 'genre': option set 'genres' is not defined in options/",
        ],
    ),
    "file-name-not-utf8": (
        {os.fsdecode(b"config/caf\xe9/model.json"): AUTHOR},
        [r"error: config/caf\xe9: the name is not UTF-8 text; rename it"],
    ),
    # Follow-on messages blame what failed.
    "depends-on-a-failed-model": (
        {A: {"name": "Author", "properties": {"name": {"type": "string", "zzz": 1}}}},
        [
            f"error: {A}: Author: property 'name': unknown key 'zzz'",
            f"error: {B}: Book: depends on Author, which failed",
        ],
    ),
    "depends-on-an-unreadable-file": (
        {A: "{"},
        [
            f"error: {A}:1:2: invalid JSON: Expecting property name enclosed in double quotes",
            f"error: {B}: Book: property 'author': unknown type 'Author' (a file that could not "
            "be read may define it)",
        ],
    ),
    "type-in-another-case": (
        {"config/isbn/model.json": {"name": "ISBN"}, B: book_property("code", {"type": "Isbn"})},
        [f"error: {B}: Book: property 'code': unknown type 'Isbn' (did you mean 'ISBN'?)"],
    ),
    "option-set-misspelt": (
        {B: book_property("genre", {"type": "string", "options_set": "genre"})},
        [
            f"error: {B}: Book: property 'genre': option set 'genre' is not defined in options/ "
            "(did you mean 'genres'?)"
        ],
    ),
    "json-beside-model-json": (
        {"config/book/schema.json": BOOK, "config/loose.json": AUTHOR},
        [
            "warning: config/book/schema.json: not read: a model folder's schema is its "
            "model.json",
            "warning: config/loose.json: not read: a schema goes in a folder of its own, as "
            "model.json",
        ],
    ),
}


@pytest.mark.parametrize("files, expected", MISTAKES.values(), ids=MISTAKES.keys())
def test_each_mistake_says_what_is_wrong_where(tmp_path, capsys, files, expected):
    app = make_app(tmp_path / "app")
    for relative, content in files.items():
        write(app, relative, content)
    status = cli.main(["generate", str(app), "--out", str(tmp_path / "models"), "--check"])
    out, err = capsys.readouterr()
    lines = os.fsencode(err).decode("utf-8", "backslashreplace").replace(f"{app}/", "")
    assert lines.splitlines() == expected
    assert not INTERNALS.search(err)
    failed = int(out.split()[-2])
    assert status == 1 and (failed > 0) == expected[0].startswith("error: ")


# ---- odd files fail alone ----


def test_odd_files_fail_alone_and_the_rest_is_generated(tmp_path, capsys):
    app = make_app(tmp_path / "app")
    deep = "[" * 100_000 + "]" * 100_000
    write(app, "config/deep/model.json", deep)
    write(app, "options/deep.json", deep)
    write(app, "config/dup/model.json", '{"name": "Dup", "name": "Other"}')
    for name, code in {
        "Sum": "X = " + "1+" * 100_000 + "1\n",
        "Neg": "-" * 100_000 + "1\n",
    }.items():
        write(app, f"config/{name.lower()}/model.json", {"name": name, "custom_code": code})
    out = tmp_path / "models"
    status = cli.main(["generate", str(app), "--out", str(out), "--no-verify"])
    stdout, err = capsys.readouterr()
    assert status == 1
    assert stdout.splitlines()[-1] == "2 generated, 0 unchanged, 0 skipped, 5 failed"
    assert {p.stem for p in out.glob("*.py")} == {"__init__", "static_files", "author", "book"}
    errors = sorted(err.replace(f"{app}/", "").splitlines())
    assert errors == [
        "error: config/deep/model.json:1:101: nested deeper than 100 levels of arrays and objects",
        "error: config/dup/model.json:1:17: duplicate key 'name': an object gives each key once",
        "error: config/neg/model.json: Neg: custom code does not parse: it is nested too deeply",
        "error: config/sum/model.json: Sum: custom code does not parse: it is nested too deeply",
        "error: options/deep.json:1:101: nested deeper than 100 levels of arrays and objects",
    ]


def _unlistable_options(monkeypatch, app: Path) -> None:
    class Unlistable(read.ChoiceSetReader):
        def iter_json_files(self):
            raise PermissionError(13, "Permission denied", str(app / "options"))

    monkeypatch.setattr(read, "ChoiceSetReader", Unlistable)


def _unreadable_book(monkeypatch, app: Path) -> None:
    real = Path.read_bytes

    def read_bytes(path: Path) -> bytes:
        if path == app / B:
            raise PermissionError(13, "Permission denied", str(path))
        return real(path)

    monkeypatch.setattr(Path, "read_bytes", read_bytes)


@pytest.mark.parametrize(
    "break_it, expected",
    [
        (
            _unlistable_options,
            [
                "error: options: cannot list it: Permission denied",
                f"error: {B}: Book: property 'genre': option set 'genres' is not defined in "
                "options/",
            ],
        ),
        (_unreadable_book, [f"error: {B}: cannot read it: Permission denied"]),
    ],
    ids=["folder", "file"],
)
def test_what_cannot_be_read_is_an_error_naming_it(
    tmp_path, capsys, monkeypatch, break_it, expected
):
    app = make_app(tmp_path / "app")
    break_it(monkeypatch, app)
    status = cli.main(["generate", str(app), "--out", str(tmp_path / "models"), "--check"])
    assert status == 1
    assert capsys.readouterr().err.replace(f"{app}/", "").splitlines() == expected


@pytest.mark.parametrize(
    "code, message",
    [
        ("X = " + "1+" * 100_000 + "1\n", "it is nested too deeply"),
        ("X = not " + "not " * 100_000 + "1\n", "it is nested too deeply"),
        ("X = '\ud800'\n", "it holds a lone surrogate (half of a character), which is not text"),
        ("X = 1\0\n", "source code string cannot contain null bytes"),
        ("def f(:\n    pass\n", "invalid syntax (line 1 of the custom code)"),
    ],
    ids=["deep", "parser-stack", "lone-surrogate", "null-byte", "syntax"],
)
def test_custom_code_the_parser_refuses_fails_its_model(tmp_path, code, message):
    """Planning reads the custom code's imports and rendering parses it again: neither lets the
    parser's refusal escape, whatever it raises."""
    source = tmp_path / "config" / "odd" / "model.json"
    app = Application(root=tmp_path)
    app.schemas.append(SchemaSource(ObjectSchema(name="Odd", custom_code=code), source))
    plan = plan_models(app, "models")
    assert plan.failed == []
    with pytest.raises(ValueError) as info:
        render_module(plan.modules[0], plan, tmp_path)
    assert str(info.value) == f"custom code does not parse: {message}"


# ---- links that leave the application ----

SECRET = "the machine's secret"


@pytest.mark.parametrize(
    "link, target, culprit",
    [
        ("static/secret.txt", "secret.txt", "static/secret.txt"),
        ("static", "a_folder", "static"),
        ("config/spy/model.json", "spy.json", "config/spy/model.json"),
        ("config/spy", "a_folder", "config/spy"),
        ("options/spy.json", "spy.json", "options/spy.json"),
        ("options", "a_folder", "options"),
    ],
    ids=[
        "static-file",
        "static-folder",
        "config-file",
        "config-folder",
        "options-file",
        "options-folder",
    ],
)
def test_a_link_out_of_the_application_is_refused(tmp_path, capsys, link, target, culprit):
    outside = tmp_path / "outside"
    write(outside, "secret.txt", SECRET)
    write(outside, "spy.json", {"name": "Spy", "description": SECRET, "options": [SECRET]})
    write(outside, "a_folder/secret.txt", SECRET)
    write(outside, "a_folder/spy.json", {"name": "spy", "options": [SECRET]})
    write(outside, "a_folder/model.json", {"name": "Spy", "description": SECRET})
    app = make_app(tmp_path / "app")
    # Links that stay inside the application keep working.
    write(app, "shared/logo.txt", "logo")
    write(app, "shared/book.json", BOOK)
    (app / "static").mkdir()
    (app / "static" / "logo.txt").symlink_to(app / "shared" / "logo.txt")
    (app / B).unlink()
    (app / B).symlink_to(Path("..", "..", "shared", "book.json"))
    (app / link).parent.mkdir(parents=True, exist_ok=True)
    if (app / link).is_dir():
        for entry in (app / link).iterdir():
            entry.unlink()
        (app / link).rmdir()
    (app / link).symlink_to(outside / target)

    out = tmp_path / "models"
    status = cli.main(["generate", str(app), "--out", str(out), "--no-verify"])
    _, err = capsys.readouterr()
    assert status == 1
    assert err.splitlines()[0] == (
        f"error: {app / culprit}: a link to {outside / target}, outside the application; only "
        f"files inside {app} are read"
    )
    texts = "".join(path.read_text() for path in out.glob("*.py"))
    assert SECRET not in texts and base64.b64encode(SECRET.encode()).decode() not in texts
    assert "author.py" in os.listdir(out)
    # The links inside the application were followed (unless the folder holding them is gone).
    assert ("book.py" in os.listdir(out)) is (link != "options")  # Book needs its option set
    assert ("'logo.txt'" in (out / "static_files.py").read_text()) is (link != "static")


# ---- no input ends the run with a traceback ----

json_values = st.recursive(
    st.none()
    | st.booleans()
    | st.integers(-(10**20), 10**20)
    | st.floats(allow_nan=False, allow_infinity=False)
    | st.text(max_size=6),
    lambda inner: st.lists(inner, max_size=3)
    | st.dictionaries(st.text(max_size=6), inner, max_size=3),
    max_leaves=8,
)
KEYS = [*BOOK, *BOOK["properties"]["genre"], "custom_code", "extends", "schema_type", "opitons", ""]
# Raw JSON that Python's json takes and a run must refuse or survive.
ODD_VALUES = [
    "NaN",
    "-Infinity",
    "1e999",
    "9" * 5000,
    '"\\ud800"',
    '"\\u0000"',
    "[" * 150 + "]" * 150,
    "[" * 20_000 + "]" * 20_000,
]
ODD_CODE = [
    "X = " + "1+" * 100_000 + "1\n",
    "X = " + "1+" * 400 + "1\n",
    "-" * 100_000 + "1\n",
    "X = 1\0\n",
    "def f(:\n",
    "from models import Author\n",
    "from models.book import Book\n",
    "import models.nothing\n",
    "\t\n  x = 1\n",
]
ENCODINGS = ["utf-8", "utf-8-sig", "utf-16", "latin-1", "truncated", "stray-byte"]


def _paths(value: object, prefix: tuple = ()) -> list[tuple]:
    found = [prefix]
    if isinstance(value, dict):
        for key, item in value.items():
            found += _paths(item, (*prefix, key))
    elif isinstance(value, list):
        for index, item in enumerate(value):
            found += _paths(item, (*prefix, index))
    return found


def _replace(value: object, path: tuple, new: object) -> object:
    if not path:
        return new
    head, rest = path[0], path[1:]
    if isinstance(value, dict):
        return {**value, head: _replace(value[head], rest, new)}
    return [_replace(item, rest, new) if i == head else item for i, item in enumerate(value)]


@st.composite
def mutated_file(draw, data: object) -> tuple[str, str, int]:
    """``data`` with a few changes to its structure, types, text and encoding, as a recipe that
    ``file_bytes`` makes the file's bytes from (which keeps a failing example short to show)."""
    for _ in range(draw(st.integers(1, 2))):
        paths = _paths(data)
        path = paths[draw(st.integers(0, len(paths) - 1))]
        action = draw(
            st.sampled_from(["value", "same", "same", "odd", "key", "code", "code", "drop"])
        )
        if action == "value":
            data = _replace(data, path, draw(json_values))
        elif action == "same":  # a value of the same kind, which keeps the structure valid
            data = _replace(data, path, draw(_same_kind(_at(data, path))))
        elif action == "odd":
            data = _replace(data, path, f"@odd{draw(st.integers(0, len(ODD_VALUES) - 1))}@")
        elif action == "key" and isinstance(data, dict):
            data = {**data, draw(st.sampled_from(KEYS)): draw(json_values)}
        elif action == "code" and isinstance(data, dict):
            data = {**data, "custom_code": f"@code{draw(st.integers(0, len(ODD_CODE) - 1))}@"}
        elif action == "drop" and path:
            parent = path[:-1]
            data = _replace(data, parent, _without(_at(data, parent), path[-1]))
    text = json.dumps(data, ensure_ascii=draw(st.booleans()))
    if draw(st.integers(0, 7)) == 0:  # a key given twice
        text = text.replace("{", '{"name": "Twice", ', 1)
    # Mostly UTF-8, so that most files get past reading to the steps after it.
    encoding = draw(st.sampled_from(ENCODINGS)) if draw(st.integers(0, 3)) == 0 else "utf-8"
    return text, encoding, draw(st.integers(0, 10**6))


def file_bytes(recipe: tuple[str, str, int]) -> bytes:
    text, encoding, where = recipe
    for index, value in enumerate(ODD_VALUES):
        text = text.replace(f'"@odd{index}@"', value)
    for index, code in enumerate(ODD_CODE):
        text = text.replace(f'"@code{index}@"', json.dumps(code))
    at = where % (len(text) + 1)
    if encoding == "truncated":
        return text.encode()[:at]
    if encoding == "stray-byte":
        return text[:at].encode() + b"\xff" + text[at:].encode()
    return text.encode(encoding, "replace")


# Names that mean something in the application, for values that stay strings.
NAMES = ["Author", "Book", "author", "ISBN", "genres", "array", "string", "Reference", "Book", ""]


def _same_kind(value: object) -> st.SearchStrategy:
    if isinstance(value, str):
        return st.sampled_from(NAMES) | st.text(max_size=6)
    if isinstance(value, bool) or value is None:
        return json_values
    if isinstance(value, (int, float)):
        return st.integers(-(10**30), 10**30) | st.floats(allow_nan=False, allow_infinity=False)
    if isinstance(value, list):
        return st.lists(st.sampled_from(NAMES) | json_values, max_size=3)
    return st.dictionaries(st.sampled_from(KEYS + NAMES), json_values, max_size=3).map(
        lambda extra: {**value, **extra}
    )


def _at(value: object, path: tuple) -> object:
    for part in path:
        value = value[part]  # type: ignore[index]
    return value


def _without(value: object, key: object) -> object:
    if isinstance(value, dict):
        return {k: v for k, v in value.items() if k != key}
    return [item for i, item in enumerate(value) if i != key]  # type: ignore[arg-type]


@st.composite
def mutated_applications(draw):
    files = {A: AUTHOR, B: BOOK, "options/genres.json": GENRES}
    chosen = draw(st.lists(st.sampled_from(sorted(files)), min_size=1, max_size=3, unique=True))
    return {name: draw(mutated_file(files[name])) for name in chosen}


@settings(
    max_examples=60,
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)
@given(mutated_applications())
def test_no_input_ends_a_run_with_a_traceback(tmp_path_factory, capsys, files):
    """Mutated applications through reading and planning, then the command line: any exception
    that escapes fails the test, and every message names a file of the application."""
    root = tmp_path_factory.mktemp("fuzz")
    app_root = make_app(root / "app")
    for relative, recipe in files.items():
        write(app_root, relative, file_bytes(recipe))

    app = read_application(app_root)
    plan = plan_models(app, "models")
    for problem in [*app.problems, *plan.failed]:
        assert problem.message.startswith(f"{app_root}/"), problem.message
        assert not INTERNALS.search(problem.message), problem.message

    status = cli.main(["generate", str(app_root), "--out", str(root / "models"), "--no-verify"])
    _, err = capsys.readouterr()
    assert status in (0, 1)
    for line in err.splitlines():
        assert line.startswith((f"error: {app_root}/", f"warning: {app_root}/")), line
        assert not INTERNALS.search(line), line


# ---- keys the records gain later are explained without a change ----


class _Later(BaseModel):
    """A property record as the format may grow it: new keys of new kinds, a validator."""

    model_config = ConfigDict(extra="forbid")

    type: str
    minimum: float | None = None
    pattern: str | None = None
    unique_items: bool | None = None
    examples: list[Any] | None = None
    format: Literal["uuid", "email"] | None = None

    @field_validator("pattern")
    @classmethod
    def _compiles(cls, value: str | None) -> str | None:
        if value is not None and value.startswith("("):
            raise ValueError(f"pattern {value!r} does not compile")
        return value


class _LaterSchema(BaseModel):
    model_config = ConfigDict(extra="forbid")

    name: str
    properties: dict[str, _Later] = {}


@pytest.mark.parametrize(
    "prop, message",
    [
        ({"type": "integer", "minimun": 1}, "unknown key 'minimun' (did you mean 'minimum'?)"),
        ({"type": "integer", "minimum": "1x"}, '"minimum" must be a number, not a string ("1x")'),
        ({"type": "string", "pattern": "(a"}, "\"pattern\": pattern '(a' does not compile"),
        (
            {"type": "array", "unique_items": []},
            '"unique_items" must be true or false, not an array',
        ),
        ({"type": "any", "examples": {}}, '"examples" must be an array, not an object'),
        (
            {"type": "string", "format": "emial"},
            "\"format\" must be 'uuid' or 'email' (did you mean 'email'?)",
        ),
    ],
    ids=["misspelt", "kind", "validator", "boolean", "array", "choice"],
)
def test_a_key_added_to_the_records_is_explained_from_its_field(prop, message):
    data = {"name": "Book", "properties": {"price": prop}}
    with pytest.raises(ValidationError) as info:
        _LaterSchema.model_validate(data)
    assert explain(info.value, _LaterSchema, data) == [f"property 'price': {message}"]
