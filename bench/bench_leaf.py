"""Native call-bound paths against pure-Python versions of the same code, in one run.

Run as `python bench/bench_leaf.py` from an environment with a Release build of the package
(the dev install is an unoptimised Debug build):
    pip install --no-build-isolation -e . -Cbuild-dir=build/release -Ccmake.build-type=Release
Each line prints Python time / native time for one path on one representative input (above 1
means the native path is faster), with the time of one call of each as context. The Python
versions are the differential tests' oracles (tests/oracles.py): each function as an ordinary
`def`, with the native entry and result checks; for the records' `ast` properties, the records
written as ordinary pydantic classes whose properties do what the oracles do.
"""

from __future__ import annotations

import ast
import base64
import datetime
import sys
import time
import timeit
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

from pydantic import BaseModel

from velkor_models.classes.builder.ast_generator import records as native_records
from velkor_models.classes.builder.ast_generator.helpers import emit_literal_tree as native_tree
from velkor_models.classes.builder.ast_generator.helpers.emit_checker_def import (
    emit_checker_def as native_checker,
)
from velkor_models.classes.builder.validators.choice_checks import validate_options as native_opts
from velkor_models.schemas.utils.model_digest import calculate_model_digest as native_digest
from velkor_models.utils.files import convert_data_to_base64 as native_b64
from velkor_utils.models.records.schema import ObjectSchema, PropertyData

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from oracles import (  # noqa: E402 - found through the path set just above
    calculate_model_digest,
    convert_data_to_base64,
    emit_checker_def,
    emit_literal_tree,
    validate_options,
)

# ---- the records as ordinary Python classes ----


class PropertyValueAst(BaseModel):
    attr: tuple[str, str] | None = None
    name: str | None = None
    constant: Any | None = None

    @property
    def ast(self) -> Any:
        if self.attr:
            return ast.Attribute(
                value=ast.Name(id=self.attr[0], ctx=ast.Load()), attr=self.attr[1], ctx=ast.Load()
            )
        if self.name is not None:
            return ast.Name(id=self.name, ctx=ast.Load())
        if self.constant is not None:
            return ast.Constant(value=self.constant, kind=None)
        message = "Invalid property value"
        raise ValueError(message)


class NestedPropertyTypeAst(BaseModel):
    root: PropertyValueAst
    child: list[PropertyValueAst]

    @property
    def ast(self) -> Any:
        return ast.Subscript(
            value=self.root.ast, slice=join_property_values(self.child), ctx=ast.Load()
        )


def join_property_values(items: list[Any]) -> Any:
    if len(items) == 1:
        return items[0].ast
    return ast.BinOp(left=join_property_values(items[:-1]), op=ast.BitOr(), right=items[-1].ast)


class PropertyAst(BaseModel):
    name: str
    types: list[NestedPropertyTypeAst | PropertyValueAst]
    value: PropertyValueAst | None = None

    @property
    def ast(self) -> Any:
        return ast.AnnAssign(
            target=ast.Name(id=self.name, ctx=ast.Store()),
            annotation=join_property_values(self.types),
            value=self.value.ast if self.value else None,
            simple=1,
        )


# ---- inputs ----

RECORD = {
    "name": "Sensor",
    "tags": ["indoor", "calibrated"],
    "limits": {"min": -20, "max": 55.5, "unit": "C"},
    "enabled": True,
    "note": None,
}
RECORDS = [dict(RECORD, id=i) for i in range(40)]

OPTIONS = ["red", "green", "blue", "cyan", "magenta", "yellow", "black", "white"]

SCHEMA = ObjectSchema(
    name="Sensor",
    properties={
        "name": PropertyData(type="string", description="Display name"),
        "reading": PropertyData(type="number", default=0.0),
        "tags": PropertyData(type="array", items="string", options=["a", "b"]),
        "seen": PropertyData(type="date", default=datetime.date(2024, 1, 1)),
    },
    required=["name"],
    custom_code="def label(self):\n    return self.name\n",
)

TEXT = "The quick brown fox jumps over the lazy dog. " * 4
ENCODED = base64.b64encode(TEXT.encode())
RAW = bytes(range(256))


def record_inputs(module: Any) -> dict[str, Any]:
    """The same records, made from the native module or from the Python classes above."""
    value, nested, prop = module.PropertyValueAst, module.NestedPropertyTypeAst, module.PropertyAst
    return {
        # The class variable the forge adds to every model: schema_type: ClassVar[...] = ...
        "class variable": prop(
            name="schema_type",
            types=[nested(root=value(name="ClassVar"), child=[value(name="SchemaTypes")])],
            value=value(attr=("SchemaTypes", "OBJECT")),
        ),
        "union": prop(
            name="size",
            types=[value(name="int"), value(name="str"), value(constant=None, name="None")],
            value=value(constant=3),
        ),
        "one type": [value(name="str")],
        "four types": [
            value(name="int"),
            value(name="str"),
            nested(root=value(name="list"), child=[value(name="str"), value(name="int")]),
            value(attr=("typing", "Any")),
        ],
    }


NATIVE_RECORDS = record_inputs(native_records)
PYTHON_RECORDS = record_inputs(sys.modules[__name__])


class Collector:
    """An import collector that only counts: the host's own work taken out of the path."""

    def __init__(self) -> None:
        self.count = 0

    def add_python_type_dependency(self, obj: object) -> None:
        self.count += 1


def color_check(cls: type, value: Any) -> Any:
    return value


COLLECTOR = Collector()


def refused(function: Callable[..., Any], *args: Any) -> Callable[[], None]:
    def run() -> None:
        try:
            function(*args)
        except ValueError:
            pass

    return run


CASES: list[tuple[str, Callable[[], object], Callable[[], object]]] = [
    (
        "PropertyAst.ast: class variable",
        lambda: NATIVE_RECORDS["class variable"].ast,
        lambda: PYTHON_RECORDS["class variable"].ast,
    ),
    (
        "PropertyAst.ast: union with a value",
        lambda: NATIVE_RECORDS["union"].ast,
        lambda: PYTHON_RECORDS["union"].ast,
    ),
    (
        "join_property_values: one type",
        lambda: native_records.join_property_values(NATIVE_RECORDS["one type"]),
        lambda: join_property_values(PYTHON_RECORDS["one type"]),
    ),
    (
        "join_property_values: four types",
        lambda: native_records.join_property_values(NATIVE_RECORDS["four types"]),
        lambda: join_property_values(PYTHON_RECORDS["four types"]),
    ),
    (
        "emit_checker_def: with options",
        lambda: native_checker("color", "check_color", COLLECTOR, color_check, OPTIONS),
        lambda: emit_checker_def("color", "check_color", COLLECTOR, color_check, OPTIONS),
    ),
    (
        "emit_checker_def: no options",
        lambda: native_checker("color", "check_color", COLLECTOR, color_check),
        lambda: emit_checker_def("color", "check_color", COLLECTOR, color_check),
    ),
    (
        "emit_literal_tree: one record",
        lambda: native_tree.emit_literal_tree(RECORD),
        lambda: emit_literal_tree(RECORD),
    ),
    (
        "emit_literal_tree: 40 records",
        lambda: native_tree.emit_literal_tree(RECORDS),
        lambda: emit_literal_tree(RECORDS),
    ),
    (
        "emit_literal_tree: unsupported value",
        refused(native_tree.emit_literal_tree, [1, (2,)]),
        refused(emit_literal_tree, [1, (2,)]),
    ),
    (
        "validate_options: single value",
        lambda: native_opts("black", options=OPTIONS),
        lambda: validate_options("black", options=OPTIONS),
    ),
    (
        "validate_options: list value",
        lambda: native_opts(["red", "white", "cyan"], options=OPTIONS),
        lambda: validate_options(["red", "white", "cyan"], options=OPTIONS),
    ),
    (
        "validate_options: mismatch",
        refused(native_opts, "pink", OPTIONS),
        refused(validate_options, "pink", OPTIONS),
    ),
    (
        "calculate_model_digest: schema",
        lambda: native_digest(SCHEMA),
        lambda: calculate_model_digest(SCHEMA),
    ),
    (
        "convert_data_to_base64: text",
        lambda: native_b64(TEXT),
        lambda: convert_data_to_base64(TEXT),
    ),
    (
        "convert_data_to_base64: canonical base64",
        lambda: native_b64(ENCODED),
        lambda: convert_data_to_base64(ENCODED),
    ),
    (
        "convert_data_to_base64: raw bytes",
        lambda: native_b64(RAW),
        lambda: convert_data_to_base64(RAW),
    ),
]


ROUNDS = 15


def timed(operation: Callable[[], object], number: int) -> float:
    # CPU time of this process: the machine is shared, and other load should not count.
    return timeit.Timer(operation, timer=time.process_time).timeit(number)


def same(a: object, b: object) -> bool:
    if isinstance(a, ast.AST):
        return ast.dump(a) == ast.dump(b)  # type: ignore[arg-type]
    return a == b


def main() -> None:
    # The ast constructors warn on 3.12 for both versions alike; printing them adds noise only.
    warnings.simplefilter("ignore", DeprecationWarning)
    width = max(len(name) for name, _, _ in CASES)
    print(f"{'case':<{width}}  python/native  native us  python us")
    for name, native, python in CASES:
        # Same results first, so the timing compares like with like.
        assert same(native(), python()), name
        # Short alternating bursts, keeping the fastest of each: on a shared machine the
        # fastest burst is the one least disturbed by other load, and drift hits both alike.
        number = max(1, timeit.Timer(python).autorange()[0] // 10)
        native_time = python_time = float("inf")
        for _ in range(ROUNDS):
            native_time = min(native_time, timed(native, number))
            python_time = min(python_time, timed(python, number))
        print(
            f"{name:<{width}}  {python_time / native_time:13.2f}"
            f"  {native_time / number * 1e6:9.2f}  {python_time / number * 1e6:9.2f}"
        )


if __name__ == "__main__":
    main()
