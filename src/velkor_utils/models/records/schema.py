import keyword
import math
import unicodedata
from typing import Annotated, Any, Literal

from pydantic import AfterValidator, BaseModel, ConfigDict, Field, PrivateAttr, StrictBool
from pydantic import StrictFloat, StrictInt, StrictStr, field_validator, model_validator
from pydantic_core import SchemaError, SchemaValidator, core_schema

from velkor_utils.models.enums import SchemaTypes
from velkor_utils.names import closest_name

# Same literal as velkor_models.classes.constants.BASE_OBJECT_TYPE. It is repeated rather than
# imported so that this library does not depend on the package it serves; a test keeps them equal.
BASE_OBJECT_TYPE = "BaseObject"

# Type names that are not models; any other type name is a model of the application.
SIMPLE_TYPE_NAMES = frozenset(
    {"string", "integer", "number", "boolean", "date", "datetime", "any", "object", "array"}
)
# The built-in reference to another object, a model of the generated package's runtime.
REFERENCE_TYPE = "Reference"

# The string formats a property can require, each checked without changing the value.
STRING_FORMATS = ("uuid", "uri", "email", "ipv4", "ipv6")

# Which type a constraint applies to, by the format's key.
NUMBER_CONSTRAINTS = ("minimum", "maximum", "exclusive_minimum", "exclusive_maximum", "multiple_of")
STRING_CONSTRAINTS = ("min_length", "max_length", "pattern", "format")
ARRAY_CONSTRAINTS = ("min_items", "max_items", "unique_items")
CONSTRAINT_TYPES = {
    **{key: ("integer", "number") for key in NUMBER_CONSTRAINTS},
    **{key: ("string",) for key in STRING_CONSTRAINTS},
    **{key: ("array",) for key in ARRAY_CONSTRAINTS},
}


def _check_identifier(value: str, what: str) -> str:
    if keyword.iskeyword(value):
        raise ValueError(f"{what} {value!r} is a Python keyword, which cannot be a name")
    if not value.isidentifier():
        raise ValueError(f"{what} {value!r} is not a valid Python identifier")
    return value


def _finite(value: int | float) -> int | float:
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError("a limit must be a finite number")
    return value


# A number limit as JSON writes it: an integer or a fraction, never a boolean.
_Limit = Annotated[StrictInt | StrictFloat, AfterValidator(_finite)]
_Count = Annotated[StrictInt, Field(ge=0)]


def pattern_problem(pattern: str) -> str | None:
    """Why the validators of generated models cannot use ``pattern``, or None when they can.

    Patterns are compiled by the same engine that the generated models validate with: one
    without look-around and back-references, whose matching time is linear in the text.
    """
    try:
        SchemaValidator(core_schema.str_schema(pattern=pattern))
    except SchemaError as exc:
        lines = [line.strip() for line in str(exc).splitlines() if line.strip()]
        return (lines[-1] if lines else str(exc)).removeprefix("error: ")
    return None


class PropertyData(BaseModel):
    """One property of a class schema, as an application author writes it.

    Its key in ``properties`` is the key in the data, any non-empty string; the generated field
    gets a Python name of its own where the key cannot be one, and reads and writes the key.

    Attributes:
        type: A type name ("string", "integer", "number", "boolean", "date", "datetime", "any",
            "object", "array", "Reference" or the name of another model), or a list of names for
            a union.
        items: The element type name (or names) when the type is "array"; otherwise None.
        default: The default value, a JSON value; None means no default.
        options: The values the property may take; a list value must take them element-wise.
        options_set: The name of an application option set that supplies ``options``; the
            command line resolves it into ``options`` before generation.
        field_name: The Python name of the generated field, instead of the one derived from the
            key.
        title: A short title, shown in the models' JSON Schema.
        description: What the property means; documents the field and its JSON Schema.
        examples: Example values, shown in the models' JSON Schema.
        deprecated: True (or a message) when the property should no longer be used.
        minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of: Limits of an
            "integer" or "number" value.
        min_length, max_length, pattern, format: Limits of a "string" value.
        min_items, max_items, unique_items: Limits of an "array" value.
    """

    model_config = ConfigDict(extra="forbid")

    type: str | list[str] = Field(
        description='The type: "string", "integer", "number", "boolean", "date", "datetime", '
        '"any", "object", "array", "Reference", or another model\'s name; a list of them is a '
        "union."
    )
    items: str | list[str] | None = Field(
        default=None,
        description='The type of the elements when the type is "array" (a list is a union).',
    )
    default: Any = Field(
        default=None,
        description="The value when the data has none; validated into the type when an instance "
        "is made.",
    )
    options: list[Any] | None = Field(
        default=None,
        description="The values allowed; an array's elements must each be one of them.",
    )
    options_set: str | None = Field(
        default=None, description="The name of an option set in options/ that gives the options."
    )
    field_name: str | None = Field(
        default=None,
        description="The Python name of the generated field, instead of the one derived from "
        "the key.",
    )
    title: str | None = Field(default=None, description="A short title of the property.")
    description: str | None = Field(
        default=None, description="What the property means; documents the field."
    )
    examples: list[Any] | None = Field(default=None, description="Example values.")
    deprecated: StrictBool | StrictStr | None = Field(
        default=None,
        description="true, or a message, when the property should no longer be used.",
    )
    minimum: _Limit | None = Field(default=None, description="The smallest number allowed.")
    maximum: _Limit | None = Field(default=None, description="The largest number allowed.")
    exclusive_minimum: _Limit | None = Field(
        default=None, description="Numbers must be greater than this."
    )
    exclusive_maximum: _Limit | None = Field(
        default=None, description="Numbers must be less than this."
    )
    multiple_of: _Limit | None = Field(
        default=None, description="Numbers must be a multiple of this (greater than 0)."
    )
    min_length: _Count | None = Field(
        default=None, description="The fewest characters a string may have."
    )
    max_length: _Count | None = Field(
        default=None, description="The most characters a string may have."
    )
    pattern: str | None = Field(
        default=None,
        description="A regular expression that strings must contain a match of (anchor it with "
        "^ and $ to match the whole string); look-around and back-references are not supported.",
    )
    format: Literal["uuid", "uri", "email", "ipv4", "ipv6"] | None = Field(
        default=None,
        description="A format that strings must have; the value stays the string as given. "
        '"email" needs the email-validator package.',
    )
    min_items: _Count | None = Field(
        default=None, description="The fewest elements an array may have."
    )
    max_items: _Count | None = Field(default=None, description="The most elements an array may have.")
    unique_items: StrictBool | None = Field(
        default=None, description="true when an array's elements must all differ."
    )
    # Set by the generator, never read from a schema: the property redefines an inherited one whose
    # validator methods for these rules ("options", "format", "unique_items") must not apply to it.
    _resets_inherited_rules: tuple[str, ...] = PrivateAttr(default=())

    @field_validator("type", "items")
    @classmethod
    def _names_not_empty(cls, value: str | list[str] | None) -> str | list[str] | None:
        if isinstance(value, list) and not value:
            raise ValueError("a list of type names must not be empty")
        names = [value] if isinstance(value, str) else value or []
        if any(not name for name in names):
            raise ValueError("a type name must not be empty")
        return value

    @field_validator("field_name")
    @classmethod
    def _field_name(cls, value: str | None) -> str | None:
        if value is None:
            return value
        _check_identifier(value, "field_name")
        if value.startswith("_"):
            raise ValueError(f"field_name {value!r} must not start with an underscore")
        if unicodedata.normalize("NFKC", value) != value:
            normal = unicodedata.normalize("NFKC", value)
            raise ValueError(f"field_name {value!r} is not in NFKC form: Python reads it as {normal!r}")
        return value

    @field_validator("multiple_of")
    @classmethod
    def _positive_step(cls, value: int | float | None) -> int | float | None:
        if value is not None and value <= 0:
            raise ValueError("multiple_of must be greater than 0")
        return value

    @field_validator("pattern")
    @classmethod
    def _pattern_compiles(cls, value: str | None) -> str | None:
        problem = None if value is None else pattern_problem(value)
        if problem:
            raise ValueError(f"pattern {value!r} is not a supported regular expression: {problem}")
        return value

    @model_validator(mode="after")
    def _array_has_items(self) -> "PropertyData":
        names = [self.type] if isinstance(self.type, str) else self.type
        if "array" in names and self.items is None:
            raise ValueError("a property of type 'array' needs 'items'")
        return self

    @model_validator(mode="after")
    def _constraints_fit(self) -> "PropertyData":
        names = [self.type] if isinstance(self.type, str) else list(self.type)
        for key in self.constraint_keys():
            kinds = CONSTRAINT_TYPES[key]
            if len(names) != 1 or names[0] not in kinds:
                allowed = " or ".join(repr(kind) for kind in kinds)
                raise ValueError(
                    f"{key} applies to a property of type {allowed}, not {_type_text(self.type)}"
                )
        has_low = self.minimum is not None or self.exclusive_minimum is not None
        has_high = self.maximum is not None or self.exclusive_maximum is not None
        if has_low and has_high and not _range_has_value(self, names[0] == "integer"):
            raise ValueError(f"no {names[0]} fits the limits {self.limits_text()}")
        for low_key, high_key in (("min_length", "max_length"), ("min_items", "max_items")):
            low_value, high_value = getattr(self, low_key), getattr(self, high_key)
            if low_value is not None and high_value is not None and low_value > high_value:
                raise ValueError(f"{low_key} {low_value} is greater than {high_key} {high_value}")
        return self

    def constraint_keys(self) -> list[str]:
        """The constraint keys this property sets, in the format's order."""
        return [key for key in CONSTRAINT_TYPES if getattr(self, key) is not None]

    def limits_text(self) -> str:
        """The number limits as a reader writes them: ``>= 1, < 10, multiple of 2``."""
        parts = [
            f"{sign} {getattr(self, key)}"
            for key, sign in (
                ("minimum", ">="),
                ("exclusive_minimum", ">"),
                ("maximum", "<="),
                ("exclusive_maximum", "<"),
            )
            if getattr(self, key) is not None
        ]
        if self.multiple_of is not None:
            parts.append(f"multiple of {self.multiple_of}")
        return ", ".join(parts)


def _type_text(names: str | list[str]) -> str:
    return repr(names) if isinstance(names, str) else f"the union {names!r}"


def _range_has_value(prop: PropertyData, integer: bool) -> bool:
    """Whether some number (an integer when ``integer``) lies within the property's limits.

    ``multiple_of`` is left out: whether a step meets a range is checked against the defaults
    and options, which must fit it.
    """
    lows = [(v, False) for v in [prop.minimum] if v is not None]
    lows += [(v, True) for v in [prop.exclusive_minimum] if v is not None]
    highs = [(v, False) for v in [prop.maximum] if v is not None]
    highs += [(v, True) for v in [prop.exclusive_maximum] if v is not None]
    # The tightest bound on each side; an open bound beats a closed one at the same value.
    low, low_open = max(lows, key=lambda bound: (bound[0], bound[1]))
    high, high_open = min(highs, key=lambda bound: (bound[0], not bound[1]))
    if integer:
        low = math.floor(low) + 1 if low_open else math.ceil(low)
        high = math.ceil(high) - 1 if high_open else math.floor(high)
        return low <= high
    return low < high or (low == high and not low_open and not high_open)


class ObjectSchema(BaseModel):
    """The schema of one generated model class, read from an application's model.json.

    Attributes:
        schema_uri: The file's ``"$schema"``: where editors find the format's JSON Schema. The
            generator ignores it: it is left out of ``model_dump()``, so the generated code is the
            same with it or without it.
        name: The class name.
        schema_type: The name of a ``SchemaTypes`` member: "OBJECT" or "TYPE".
        extends: The base: "BaseObject" for the generator's own base class, or another model's
            name.
        module: The module (file stem) of the generated class; None derives it from the name.
        title: A short title of the model, shown in the models' JSON Schema.
        description: What the model means: the class docstring and the JSON Schema's description.
        properties: The properties, by key in the data, in the order the class declares them.
        required: The keys of the properties that must be given.
        custom_code: Python source placed in the class body; its imports join the import block.
    """

    model_config = ConfigDict(extra="forbid")

    schema_uri: str | None = Field(
        default=None,
        alias="$schema",
        exclude=True,
        description="The JSON Schema of this file, for editors (velkor-models schema writes it); "
        "generation ignores it.",
    )
    name: str = Field(description="The class name, a Python identifier.")
    schema_type: str = Field(
        default=SchemaTypes.OBJECT.name,
        description='"OBJECT" (the default): a model with an identity; "TYPE": a frozen value '
        "type embedded in other models.",
    )
    extends: str = Field(
        default=BASE_OBJECT_TYPE,
        description='The model this one extends; "BaseObject" (the default) for none.',
    )
    module: str | None = Field(
        default=None,
        description="The module of the generated class; by default the snake_case class name.",
    )
    title: str | None = Field(default=None, description="A short title of the model.")
    description: str | None = Field(
        default=None, description="What the model means; the class docstring."
    )
    properties: dict[str, PropertyData] = Field(
        default_factory=dict,
        description="The properties, by their key in the data (any non-empty string).",
    )
    required: list[str] = Field(
        default_factory=list, description="The keys of the properties that must be given."
    )
    custom_code: str = Field(
        default="",
        description="Python source added to the class body: methods and class attributes, with "
        "the imports they need.",
    )

    @field_validator("name", "extends")
    @classmethod
    def _class_name(cls, value: str) -> str:
        return _check_identifier(value, "class name")

    @field_validator("module")
    @classmethod
    def _module_name(cls, value: str | None) -> str | None:
        return value if value is None else _check_identifier(value, "module name")

    @field_validator("schema_type")
    @classmethod
    def _schema_type_member(cls, value: str) -> str:
        name = value.upper()
        if name not in SchemaTypes.__members__:
            known = ", ".join(SchemaTypes.__members__)
            raise ValueError(f"schema_type {value!r} is not one of {known}")
        return name

    @field_validator("properties")
    @classmethod
    def _property_keys(cls, value: dict[str, PropertyData]) -> dict[str, PropertyData]:
        if "" in value:
            raise ValueError("a property key must not be empty")
        return value

    @model_validator(mode="after")
    def _required_are_properties(self) -> "ObjectSchema":
        unknown = [name for name in self.required if name not in self.properties]
        if unknown:
            names = ", ".join(repr(name) for name in unknown)
            which = "which is not a property" if len(unknown) == 1 else "which are not properties"
            hints = [
                (name, hint)
                for name in unknown
                if (hint := closest_name(name, self.properties)) is not None
            ]
            if len(unknown) == 1 and hints:
                which += f" (did you mean {hints[0][1]!r}?)"
            elif hints:
                which += f" (did you mean {', '.join(f'{h!r} for {n!r}' for n, h in hints)}?)"
            raise ValueError(f"required names {names}, {which}")
        return self
