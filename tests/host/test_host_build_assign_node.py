import ast

import astor
import pytest

from velkor_models.classes.builder.ast_generator.helpers.build_assign_node import build_assign_node
from velkor_utils.models.records.core import TypeData


@pytest.mark.parametrize(
    ("type_", "items", "is_required", "value", "source", "imports"),
    [
        ("string", None, True, None, "name: str", ""),
        # A default stands in for a missing value, so None is not among the values.
        ("integer", None, False, 3, "name: int = 3", ""),
        ("number", None, True, -1.5, "name: float = -1.5", ""),
        (
            "boolean",
            None,
            False,
            None,
            "name: Optional[bool] = None",
            "from typing import Optional\n",
        ),
        ("date", None, True, None, "name: date", "from datetime import date\n"),
        ("datetime", None, True, None, "name: datetime", "from datetime import datetime\n"),
        ("any", None, True, None, "name: Any", "from typing import Any\n"),
        (
            "array",
            "string",
            False,
            ["a", "b"],
            "name: List[str] = ['a', 'b']",
            "from typing import List\n",
        ),
        (
            "array",
            ["string", "integer"],
            True,
            None,
            "name: List[Union[str, int]]",
            "from typing import List, Union\n",
        ),
        (
            "object",
            None,
            False,
            {"k": [1, None, True]},
            "name: Dict[str, Any] = {'k': [1, None, True]}",
            "from typing import Any, Dict\n",
        ),
        # JSON that the model validates into the type when an instance is made.
        (
            "date",
            None,
            False,
            "2024-02-29",
            "name: date = cast(Any, '2024-02-29')",
            "from datetime import date\nfrom typing import Any, cast\n",
        ),
        (
            "array",
            "Address",
            True,
            [{"street": "x"}],
            "name: List[Address] = cast(Any, [{'street': 'x'}])",
            "from typing import Any, List, cast\nfrom .address import Address\n",
        ),
        # An empty array is a value of any array type: written the one way, without a cast.
        (
            "array",
            "Address",
            True,
            [],
            "name: List[Address] = []",
            "from typing import List\nfrom .address import Address\n",
        ),
        # A text in a union with a text type already is a value of the union.
        (
            ["date", "string"],
            None,
            True,
            "2024-02-29",
            "name: Union[date, str] = '2024-02-29'",
            "from datetime import date\nfrom typing import Union\n",
        ),
        ("Address", None, True, None, "name: Address", "from .address import Address\n"),
        (
            "Reference",
            None,
            True,
            None,
            "name: Reference",
            "from velkor_models.classes.model import Reference\n",
        ),
        (
            ["Address", "Reference"],
            None,
            False,
            None,
            "name: Optional[Union[Address, Reference]] = None",
            "from typing import Optional, Union\n"
            "from velkor_models.classes.model import Reference\n"
            "from .address import Address\n",
        ),
    ],
)
def test_build_assign_node_maps_types_requiredness_and_defaults(
    make_collector, type_, items, is_required, value, source, imports
):
    collector = make_collector()
    node = build_assign_node(
        target_name="name",
        type_data=TypeData(type=type_, items=items),
        is_required=is_required,
        value=value,
        ast_dependency_generator=collector,
    )
    assert astor.to_source(ast.Module(body=[node], type_ignores=[])) == source + "\n"
    assert astor.to_source(collector.ast_module) == imports


def test_union_keeps_the_shape_the_forge_recognises(make_collector):
    node = build_assign_node(
        target_name="home",
        type_data=TypeData(type=["Address", "Reference"], items=None),
        is_required=False,
        value={"id": "x"},
        ast_dependency_generator=make_collector(),
    )
    assert isinstance(node, ast.AnnAssign) and node.simple == 1
    assert isinstance(node.target, ast.Name) and isinstance(node.target.ctx, ast.Store)
    union = node.annotation
    assert isinstance(union, ast.Subscript) and isinstance(union.value, ast.Name)
    assert union.value.id == "Union"
    assert isinstance(union.slice, ast.Tuple)
    assert [element.id for element in union.slice.elts] == ["Address", "Reference"]
    assert ast.unparse(node) == "home: Union[Address, Reference] = cast(Any, {'id': 'x'})"


@pytest.mark.parametrize(
    ("type_", "items", "value", "message"),
    [
        ("array", None, None, "items"),
        ("array", "array", None, "array of arrays"),
        ("not a type", None, None, "Unsupported type"),
        ([], None, None, "empty list"),
        ("string", None, object(), "Unsupported default"),
    ],
)
def test_build_assign_node_refuses_what_it_cannot_write(
    make_collector, type_, items, value, message
):
    with pytest.raises(ValueError, match=message):
        build_assign_node(
            target_name="name",
            type_data=TypeData(type=type_, items=items),
            is_required=True,
            value=value,
            ast_dependency_generator=make_collector(),
        )
