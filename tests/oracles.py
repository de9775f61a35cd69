"""Pure-Python transcriptions of the documented behaviour of the native pure functions.

Each oracle is written the way the function would read as an ordinary Python `def`, plus the
native entry and result tests (exact `list` for an argument annotated so, exact `str`/`bytes`
or None for a result). They exist only to be compared with the native modules in
test_differential.py; keep them short and literal.
"""

import ast
import base64
import hashlib
import json
import sys
from datetime import date, datetime
from typing import Any

from pydantic import field_validator


def _entry_list(name: str, value: Any) -> None:
    if type(value) is not list:
        raise TypeError(
            f"Argument '{name}' has incorrect type (expected list, got {type(value).__name__})"
        )


def _entry_str(name: str, value: Any) -> None:
    if type(value) is not str:
        raise TypeError(
            f"Argument '{name}' has incorrect type (expected str, got {type(value).__name__})"
        )


def _result(value: Any, kind: type, label: str) -> Any:
    if value is not None and type(value) is not kind:
        raise TypeError(f"Expected {label}, got {type(value).__name__}")
    return value


# ---- velkor_models.utils.files ----


def convert_data_to_base64(file_data: Any) -> bytes:
    if isinstance(file_data, str):
        file_data = file_data.encode()
    try:
        if base64.b64encode(base64.b64decode(file_data, validate=True)) != file_data:
            file_data = base64.b64encode(file_data)
    except Exception:
        file_data = base64.b64encode(file_data)
    return _result(file_data, bytes, "bytes")


# ---- velkor_models.classes.builder.validators.choice_checks ----


def validate_options(value: Any, options: list[Any]) -> Any:
    _entry_list("options", options)
    if value is None:
        return value
    if isinstance(value, list):
        passed = True
        for element in value:
            if element not in options:
                passed = False
                break
    else:
        passed = value in options
    if passed:
        return value
    raise ValueError(f"Value={value} doesn't match available options: {options}.")


# ---- velkor_models.classes.builder.ast_generator.helpers.emit_literal_tree ----


def emit_literal_tree(dictionary: Any) -> Any:
    if isinstance(dictionary, dict):
        node = ast.Dict(keys=[], values=[])
        for key, value in dictionary.items():
            key_node = ast.Constant(s=key if type(key) is str else str(key))
            value_node = emit_literal_tree(value)
            node.keys.append(key_node)
            node.values.append(value_node)
        return node
    if isinstance(dictionary, list):
        node = ast.List(elts=[])
        for value in dictionary:
            node.elts.append(emit_literal_tree(value))
        return node
    if isinstance(dictionary, str):
        return ast.Str(s=dictionary)
    if isinstance(dictionary, (int, float)):
        return ast.Num(n=dictionary)
    if dictionary is None:
        return ast.NameConstant(value=None)
    message = "Unsupported type: " + str(type(dictionary))
    raise ValueError(message)


# ---- velkor_models.classes.builder.ast_generator.helpers.emit_checker_def ----


def emit_checker_def(
    prop_name: str,
    validator_name: str,
    ast_dependency_generator: Any,
    validator: Any,
    options: list[Any] | None = None,
) -> Any:
    _entry_str("prop_name", prop_name)
    _entry_str("validator_name", validator_name)
    call_kwargs = []
    if options:
        call_kwargs.append(
            ast.keyword(
                arg="options",
                value=ast.List(elts=[ast.Constant(value=o) for o in options], ctx=ast.Load()),
            )
        )
    for obj in (date, datetime, Any, field_validator, validator):
        ast_dependency_generator.add_python_type_dependency(obj)
    extra = {"type_params": []} if sys.version_info >= (3, 12) else {}
    return ast.FunctionDef(
        name=validator_name,
        args=ast.arguments(
            posonlyargs=[],
            args=[
                ast.arg(arg="cls", annotation=ast.Name(id=type.__name__, ctx=ast.Load())),
                ast.arg(arg="value", annotation=ast.Name(id=Any.__name__, ctx=ast.Load())),
            ],
            kwonlyargs=[],
            kw_defaults=[],
            defaults=[],
        ),
        body=[
            ast.Return(
                value=ast.Call(
                    func=ast.Name(id=validator.__name__, ctx=ast.Load()),
                    args=[ast.Name(id="value", ctx=ast.Load())],
                    keywords=call_kwargs,
                )
            )
        ],
        decorator_list=[
            ast.Call(
                func=ast.Name(id=field_validator.__name__, ctx=ast.Load()),
                args=[ast.Constant(value=prop_name)],
                keywords=[],
            ),
            ast.Name(id=classmethod.__name__, ctx=ast.Load()),
        ],
        returns=ast.Name(id=Any.__name__, ctx=ast.Load()),
        **extra,
    )


# ---- velkor_models.schemas.utils.model_digest ----


def calculate_model_digest(schema: Any) -> str:
    text = json.dumps(schema.model_dump(), default=str, sort_keys=True)
    return _result(hashlib.sha256(text.encode("utf-8")).hexdigest(), str, "unicode")


# ---- velkor_models.classes.builder.ast_generator.records ----
# These read the fields of the native records and build the nodes the records' `ast` should.


def value_ast(record: Any) -> Any:
    if record.attr:
        return ast.Attribute(
            value=ast.Name(id=record.attr[0], ctx=ast.Load()), attr=record.attr[1], ctx=ast.Load()
        )
    if record.name is not None:
        return ast.Name(id=record.name, ctx=ast.Load())
    if record.constant is not None:
        return ast.Constant(value=record.constant, kind=None)
    message = "Invalid property value"
    raise ValueError(message)


def record_ast(record: Any) -> Any:
    """The node of a value or nested record, whichever `record` is."""
    if hasattr(record, "root"):
        return nested_ast(record)
    return value_ast(record)


def nested_ast(record: Any) -> Any:
    return ast.Subscript(
        value=value_ast(record.root), slice=join_property_values(record.child), ctx=ast.Load()
    )


def join_property_values(items: list[Any]) -> Any:
    if len(items) == 1:
        return record_ast(items[0])
    return ast.BinOp(
        left=join_property_values(items[:-1]), op=ast.BitOr(), right=record_ast(items[-1])
    )


def property_ast(record: Any) -> Any:
    return ast.AnnAssign(
        target=ast.Name(id=record.name, ctx=ast.Store()),
        annotation=join_property_values(record.types),
        value=value_ast(record.value) if record.value else None,
        simple=1,
    )


def custom_code_module(custom_code: str) -> Any:
    return ast.parse(custom_code.strip())


def custom_code_split(module: Any) -> tuple[list[Any], list[Any]]:
    """(statements, imports) of a parsed custom-code module, as `ast` and `ast_imports`."""
    statements = [s for s in module.body if not isinstance(s, (ast.Import, ast.ImportFrom))]
    imports = [s for s in module.body if isinstance(s, (ast.Import, ast.ImportFrom))]
    return statements, imports
