"""Differential tests: each native pure function against its Python oracle (tests/oracles.py).

Both sides get the very same generated input and must agree on the result, on the exception
(type and message) and on the warnings issued (category and message).
"""

import array
import ast
import base64
import types
import warnings
import weakref
from collections import OrderedDict
from collections.abc import Callable
from typing import Any
from unittest import mock

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import oracles
from velkor_models.classes.builder.ast_generator import records
from velkor_models.classes.builder.ast_generator.helpers.emit_checker_def import emit_checker_def
from velkor_models.classes.builder.ast_generator.helpers.emit_literal_tree import emit_literal_tree
from velkor_models.classes.builder.validators.choice_checks import validate_options
from velkor_models.schemas.utils.model_digest import calculate_model_digest
from velkor_models.utils.files import convert_data_to_base64
from velkor_utils.models.records.schema import ObjectSchema, PropertyData

# No deadline: the same tests run under the sanitizer build, many times slower.
DIFF = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def outcome(call: Callable[[], Any], view: Callable[[Any], Any]) -> tuple:
    """What a call did: its result seen through `view`, or its exception; and its warnings."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = call()
        except Exception as exc:
            did = ("raise", type(exc), str(exc), type(exc.__context__))
        else:
            did = ("return", view(result))
    return did, [(w.category, str(w.message)) for w in caught]


def agree(native: Callable[[], Any], oracle: Callable[[], Any], view: Callable[[Any], Any]):
    expected = outcome(oracle, view)
    assert outcome(native, view) == expected
    return expected


# Text that reaches lone surrogates, which plain st.text() never draws.
TEXT = st.text(st.one_of(st.characters(), st.characters(categories=["Cs"])), max_size=8)


class Text(str):
    pass


class Count(int):
    pass


class Items(list):
    pass


class Huge(int):
    """An int too long for decimal text: str() and the JSON encoder refuse it (repr does not)."""

    __str__ = int.__repr__

    def __repr__(self):
        return "Huge(10**5000)"


HUGE = st.builds(lambda: Huge(10**5000))


class Echo(str):
    """Text whose encode() hands back something other than bytes: the text itself."""

    def encode(self, *args):
        return str(self)


class Blob(bytes):
    pass


class Loose:
    """Equal to everything, through a truthy non-bool result."""

    def __eq__(self, other):
        return "yes"

    __hash__ = object.__hash__

    def __repr__(self):
        return "Loose()"


# ---- convert_data_to_base64 ----

CANONICAL = st.binary(max_size=12).map(base64.b64encode)


def _flip_trailing_bits(b64: bytes) -> bytes:
    """The same text with non-zero bits after the data in its last character, if it has any."""
    data = b64.rstrip(b"=")
    if not data or len(data) % 4 == 0:
        return b64 + b"="
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    last = alphabet.index(data[-1:]) | 1
    return data[:-1] + alphabet[last : last + 1] + b64[len(data) :]


SPOILED = st.tuples(
    CANONICAL,
    st.sampled_from(
        [
            lambda b: b + b"\n",
            lambda b: b" " + b,
            lambda b: b.rstrip(b"="),
            lambda b: b + b"=",
            lambda b: b + b"aGk=",
            lambda b: b.replace(b"+", b"-").replace(b"/", b"_"),
            lambda b: b[:2] + b"\n" + b[2:],
            _flip_trailing_bits,
        ]
    ),
).map(lambda case: case[1](case[0]))
# Short runs over the alphabet's edges: often canonical, often one character off.
NEAR_ALPHABET = st.lists(st.sampled_from(list(b"AQgw09+/=-_ \n")), max_size=9).map(bytes)
BYTES = st.one_of(CANONICAL, SPOILED, NEAR_ALPHABET, st.binary(max_size=12))


def non_contiguous(data: bytes) -> memoryview:
    """A strided view holding `data`: it decodes, but the base64 encoder refuses it."""
    return memoryview(bytes(byte for pair in zip(data, data) for byte in pair))[::2]


# Four equally likely families: bytes, text, other bytes-like objects, and what is none of these.
FILE_DATA = st.one_of(
    BYTES,
    st.one_of(TEXT, BYTES.map(lambda b: b.decode("latin-1"))).flatmap(
        lambda text: st.sampled_from([text, Text(text), Echo(text)])
    ),
    st.one_of(
        BYTES.map(Blob),
        BYTES.map(bytearray),
        BYTES.map(memoryview),
        BYTES.map(non_contiguous),
        BYTES.map(lambda b: memoryview(b + b"-").cast("B", (1, len(b) + 1))),
        BYTES.map(lambda b: array.array("B", b)),
        BYTES.map(lambda b: array.array("H", b[: len(b) // 2 * 2])),
    ),
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(), st.lists(BYTES, max_size=2)),
)


@DIFF
@given(FILE_DATA)
def test_convert_data_to_base64(data):
    agree(
        lambda: convert_data_to_base64(data),
        lambda: oracles.convert_data_to_base64(data),
        lambda result: (type(result), result, result is data),
    )


# ---- validate_options ----

ATOMS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-2, 3),
    st.sampled_from([0.0, 1.0, -0.0, 2.5, float("nan")]),
    st.floats(),
    TEXT,
    TEXT.map(Text),
    st.tuples(st.integers(0, 2), TEXT),
    st.builds(Loose),
)
CHOICE_VALUES = st.recursive(
    ATOMS,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=3).map(Items),
        st.dictionaries(TEXT, inner, max_size=2),
        st.frozensets(ATOMS, max_size=2),
    ),
    max_leaves=8,
)


@st.composite
def choice_cases(draw):
    value = draw(CHOICE_VALUES)
    # Options drawn partly from the value (its elements in multi mode) so that checks pass too.
    pool = list(value) if isinstance(value, list) and value else [value]
    options = draw(st.lists(st.one_of(st.sampled_from(pool), CHOICE_VALUES), max_size=5))
    kind = draw(st.sampled_from([list] * 6 + [tuple, Items, lambda o: None, set_or_none]))
    return value, kind(options)


def set_or_none(options):
    try:
        return set(options)
    except TypeError:
        return None


@DIFF
@given(choice_cases(), st.booleans())
def test_validate_options(case, by_keyword):
    value, options = case
    snapshot = repr(options)

    def native():
        return (
            validate_options(value, options=options)
            if by_keyword
            else validate_options(value, options)
        )

    agree(native, lambda: oracles.validate_options(value, options), lambda result: result is value)
    assert repr(options) == snapshot


# ---- emit_literal_tree ----

# The first look-up of a deprecated ast class in a process warns once more than later ones do;
# take it here so that neither side pays it.
with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    ast.Str, ast.Num, ast.NameConstant  # noqa: B018

SUPPORTED_LEAVES = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.integers().map(Count),
    st.floats(),
    TEXT,
    TEXT.map(Text),
)
UNSUPPORTED_LEAVES = st.one_of(
    st.tuples(st.integers()),
    st.binary(max_size=2),
    st.frozensets(st.integers(), max_size=2),
    st.sets(st.integers(), max_size=2),
    st.complex_numbers(max_magnitude=10),
    st.dates(),
    st.decimals(places=1, allow_nan=False),
)
KEYS = st.one_of(
    TEXT,
    TEXT.map(Text),
    st.integers(),
    st.integers().map(Count),
    st.floats(),
    st.booleans(),
    st.none(),
    st.tuples(st.integers(0, 9)),
    HUGE,
)
LITERAL_TREES = st.recursive(
    # mostly convertible, so that whole trees get compared and not only the first error
    st.one_of(SUPPORTED_LEAVES, SUPPORTED_LEAVES, SUPPORTED_LEAVES, UNSUPPORTED_LEAVES),
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=3).map(Items),
        st.dictionaries(KEYS, inner, max_size=4),
        st.dictionaries(KEYS, inner, max_size=3).map(OrderedDict),
    ),
    max_leaves=20,
)


def tree_view(node):
    """The dump, plus the exact type of every constant (the dump's repr hides str subclasses)."""
    constants = [type(n.value) for n in ast.walk(node) if isinstance(n, ast.Constant)]
    return ast.dump(node), constants


@DIFF
@given(LITERAL_TREES)
def test_emit_literal_tree(data):
    agree(lambda: emit_literal_tree(data), lambda: oracles.emit_literal_tree(data), tree_view)


# ---- emit_checker_def ----


class Collector:
    """An import collector that records what it is given."""

    def __init__(self):
        self.registered = []

    def add_python_type_dependency(self, obj):
        self.registered.append(obj)


def named(name):
    def validator(cls, value):
        return value

    validator.__name__ = name
    return validator


VALIDATORS = st.one_of(
    TEXT.map(named), st.sampled_from([len, str, named("choices"), object(), Text("x")])
)
OPTION_VALUES = st.lists(
    st.one_of(ATOMS, st.dates(), st.binary(max_size=2), st.lists(st.integers(), max_size=2)),
    max_size=4,
)
# How the options arrive: each kind makes a fresh object, so that both sides get their own.
OPTION_KINDS = st.sampled_from([list, tuple, Items, iter, lambda o: (x for x in o)])
NAMES = st.one_of(TEXT, TEXT, TEXT.map(Text), st.none())


@DIFF
@given(NAMES, NAMES, VALIDATORS, st.one_of(st.none(), st.tuples(OPTION_KINDS, OPTION_VALUES)))
def test_emit_checker_def(prop_name, validator_name, validator, options):
    def side(function):
        collector = Collector()
        given = options[0](options[1]) if options is not None else None
        did = outcome(
            lambda: function(prop_name, validator_name, collector, validator, options=given),
            dump_view,
        )
        return did, collector.registered

    assert side(emit_checker_def) == side(oracles.emit_checker_def)


# ---- calculate_model_digest ----


class Dumps:
    def __init__(self, data):
        self.data = data

    def model_dump(self):
        return self.data


class Shown:
    """An object the JSON encoder cannot write: it contributes its str()."""

    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


class BadStr:
    def __str__(self):
        return 5


JSON_LEAVES = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    TEXT,
    TEXT.map(Text),
    st.dates(),
    st.datetimes(),
    st.decimals(places=2),
    st.binary(max_size=3),
    st.frozensets(st.integers(0, 3), max_size=2),
    TEXT.map(Shown),
    st.just(BadStr()),
    HUGE,
)
JSON_KEYS = st.one_of(
    TEXT, TEXT, TEXT, st.integers(), st.floats(), st.booleans(), st.none(), st.tuples(st.integers())
)
JSON_TREES = st.recursive(
    JSON_LEAVES,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.tuples(inner, inner),
        st.dictionaries(JSON_KEYS, inner, max_size=4),
    ),
    max_leaves=20,
)


def circular():
    data = {"a": []}
    data["a"].append(data)
    return Dumps(data)


IDENTIFIER = st.from_regex(r"[A-Za-z][A-Za-z0-9]{0,5}", fullmatch=True)


@st.composite
def object_schemas(draw):
    names = draw(st.lists(IDENTIFIER.map(lambda n: "p" + n), max_size=3, unique=True))
    properties = {
        name: PropertyData(
            type=draw(st.sampled_from(["string", "integer", ["string", "Reference"]])),
            default=draw(st.one_of(st.none(), st.integers(), TEXT, st.lists(st.integers()))),
        )
        for name in names
    }
    return ObjectSchema(
        name=draw(IDENTIFIER.map(lambda n: "M" + n)),
        properties=properties,
        required=draw(st.lists(st.sampled_from(names), unique=True)) if names else [],
        custom_code=draw(TEXT),
    )


SCHEMAS = st.one_of(
    JSON_TREES.map(Dumps),
    object_schemas(),
    st.builds(circular),
    st.sampled_from([None, 3, object(), Dumps.__new__(Dumps)]),
    st.builds(lambda: types.SimpleNamespace(model_dump=3)),
)


@DIFF
@given(SCHEMAS)
def test_calculate_model_digest(schema):
    agree(
        lambda: calculate_model_digest(schema),
        lambda: oracles.calculate_model_digest(schema),
        lambda result: (type(result), result),
    )


# ---- "an instance of": the class an object claims counts ----


class Claims:
    """A lazy proxy: it claims its target's class and hands its methods over."""

    def __init__(self, target):
        self._target = target

    @property
    def __class__(self):
        return type(self._target)

    def __getattr__(self, name):
        return getattr(self._target, name)

    def __iter__(self):
        return iter(self._target)

    def __str__(self):
        return str(self._target)


class Mapping(dict):
    pass


# Each object below is an instance of list, dict or str for isinstance without being one by its
# C type, so the native functions must ask as isinstance asks. Referents of the weak proxies are
# held by the table.
KEEP = [Items(["a", "b"]), Items(["a", "z"]), Mapping(a=1, b=[2, "t"])]
CLAIMED = [
    ("list proxy", weakref.proxy(KEEP[0])),
    ("list proxy, mismatch", weakref.proxy(KEEP[1])),
    ("dict proxy", weakref.proxy(KEEP[2])),
    ("lazy list", Claims(["a"])),
    ("lazy dict", Claims({"k": None})),
    ("lazy text", Claims("aGk=")),
    ("lazy raw text", Claims("text")),
    ("list mock", mock.MagicMock(list)),
    ("dict mock", mock.MagicMock(dict)),
    ("str mock", mock.Mock(str)),
]


@pytest.mark.parametrize("value", [v for _, v in CLAIMED], ids=[n for n, _ in CLAIMED])
def test_an_instance_is_what_isinstance_says(value):
    agree(
        lambda: validate_options(value, ["a", "b"]),
        lambda: oracles.validate_options(value, ["a", "b"]),
        lambda result: result is value,
    )
    agree(lambda: emit_literal_tree(value), lambda: oracles.emit_literal_tree(value), tree_view)
    agree(
        lambda: convert_data_to_base64(value),
        lambda: oracles.convert_data_to_base64(value),
        lambda result: (type(result), result),
    )


# ---- records ----

# Field values as a caller may also assign them after creation (no validation on assignment).
ATTRS = st.one_of(
    st.tuples(TEXT, TEXT), st.sampled_from([(), "", "ab", ["x", "y"], ("x",), ("x", "y", "z")])
)
CONSTANTS = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(),
    TEXT,
    st.binary(max_size=2),
    st.tuples(st.integers()),
    st.just(Ellipsis),
)


@st.composite
def value_records(draw):
    fields = {}
    if draw(st.integers(0, 3)) == 0:
        fields["attr"] = draw(st.tuples(TEXT, TEXT))
    if draw(st.booleans()):
        fields["name"] = draw(TEXT)
    if draw(st.booleans()):
        fields["constant"] = draw(CONSTANTS)
    record = records.PropertyValueAst(**fields)
    if draw(st.integers(0, 9)) == 0:
        record.attr = draw(ATTRS)
    return record


NESTED_RECORDS = st.builds(
    lambda root, child: records.NestedPropertyTypeAst(root=root, child=child),
    value_records(),
    st.lists(value_records(), min_size=1, max_size=4),
)
TYPE_RECORDS = st.one_of(value_records(), NESTED_RECORDS)


@st.composite
def property_records(draw):
    record = records.PropertyAst(
        name=draw(TEXT),
        types=draw(st.lists(TYPE_RECORDS, min_size=1, max_size=4)),
        value=draw(st.one_of(st.none(), value_records())),
    )
    if draw(st.integers(0, 9)) == 0:
        # unvalidated assignment: a false value means no value, whatever it is
        record.value = draw(st.sampled_from([0, "", False, []]))
    return record


def dump_view(node):
    return ast.dump(node)


def located_view(node):
    """The dump with line and column numbers: custom code is stripped before it is parsed."""
    return ast.dump(node, include_attributes=True)


@DIFF
@given(TYPE_RECORDS)
def test_value_and_nested_record_nodes(record):
    agree(lambda: record.ast, lambda: oracles.record_ast(record), dump_view)


@DIFF
@given(st.lists(TYPE_RECORDS, min_size=1, max_size=6), st.sampled_from([list, tuple]))
def test_join_property_values(items, kind):
    items = kind(items)
    agree(
        lambda: records.join_property_values(items),
        lambda: oracles.join_property_values(items),
        dump_view,
    )


@DIFF
@given(property_records())
def test_property_record_node(record):
    agree(lambda: record.ast, lambda: oracles.property_ast(record), dump_view)


CODE_LINES = st.sampled_from(
    [
        "import os",
        "import os.path as p, sys",
        "from typing import Any",
        "from . import sibling",
        "from __future__ import annotations",
        "x = 1",
        "name: str = 'v'",
        "def f(self):\n    import json\n    return json",
        "class Inner:\n    from typing import Any",
        "@property\ndef g(self):\n    return 1",
        "if True:\n    import re",
        "    y = 2",
        "\tz = 3",
        "x = (",
        "def",
        "# a comment",
        "",
        "   ",
        "s = 'é'",
        "s = '\ud800'",
        "nul = 1\x00",
    ]
)
PADDING = st.sampled_from(["", " ", "\n", "\n\n    ", "\t\n", "\x0c", "\r\n", "  \n# c\n"])
CUSTOM_CODE = st.builds(
    lambda head, lines, tail: head + "\n".join(lines) + tail,
    PADDING,
    st.lists(CODE_LINES, max_size=5),
    PADDING,
)


def statements_view(nodes):
    return [located_view(node) for node in nodes]


def custom_code_oracle(code: str, read: str) -> Any:
    module = oracles.custom_code_module(code)
    if read == "ast_module":
        return module
    return oracles.custom_code_split(module)[0 if read == "ast" else 1]


@DIFF
@given(CUSTOM_CODE, st.lists(st.sampled_from(["ast", "ast_imports", "ast_module"]), max_size=3))
def test_custom_code_record(code, reads):
    record = records.CustomCodeAst(custom_code=code)
    for read in ["ast", "ast_imports", "ast_module", *reads]:
        view = located_view if read == "ast_module" else statements_view
        did, _ = agree(lambda: getattr(record, read), lambda: custom_code_oracle(code, read), view)
        if did[0] == "return" and read != "ast_module":
            # the lists hold the very statements of the one parsed module, not copies
            split = oracles.custom_code_split(record.ast_module)[0 if read == "ast" else 1]
            assert list(map(id, getattr(record, read))) == list(map(id, split))
