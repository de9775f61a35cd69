from typing import Any, ClassVar

from pydantic import BaseModel, ConfigDict

from velkor_utils.models.enums import SchemaTypes


def _schema_title(cls: type[Any]) -> str:
    """A generated model's title in its JSON Schema: its own ``class_title``, else its name.

    Read from the class's own namespace: a subclass does not take its base's title.
    """
    title = vars(cls).get("class_title")
    return title if isinstance(title, str) and title else cls.__name__


# What every generated model shares. A property whose key is not a Python name has a field with
# that key as its alias: models read the data's keys and the fields' names alike, and write the
# data's keys back. The generator never gives a field the name of an attribute of pydantic's
# models, so pydantic need not guard whole prefixes of names (a key "model_dump" is the field
# "model_dump_").
_CONFIG = ConfigDict(
    protected_namespaces=(),
    validate_default=True,
    validate_by_alias=True,
    validate_by_name=True,
    serialize_by_alias=True,
    model_title_generator=_schema_title,
)


class Model(BaseModel):
    """Base of the generated models that have an identity of their own.

    Unknown fields are refused, so that a typo in the data fails instead of vanishing, and
    assignments are validated like construction. Defaults are validated too, so that a default
    written as JSON (a date as text, a model as a mapping) becomes a value of the field's type.
    Fields are read by the data's key or by their Python name, and written by the data's key.

    Attributes:
        schema_type: The kind of schema the class was generated from; set by each generated class.
        class_fingerprint: The fingerprint of that schema; set by each generated class.
        class_title: The schema's title, the title of the class's JSON Schema; set by a generated
            class whose schema has one.
    """

    model_config = ConfigDict(extra="forbid", validate_assignment=True, **_CONFIG)

    # Declared with the types the generated classes give them, so that their assignments type-check
    # as overrides; the base's own values say "an object, of no schema".
    schema_type: ClassVar[SchemaTypes] = SchemaTypes.OBJECT
    class_fingerprint: ClassVar[str] = ""
    class_title: ClassVar[str] = ""


class TypeModel(BaseModel):
    """Base of the generated value types that are embedded in other models.

    A value has no identity, so instances are frozen: they compare, and hash when their fields
    do, by value. Defaults are validated and keys are read and written, as for ``Model``.

    Attributes:
        schema_type: The kind of schema the class was generated from; set by each generated class.
        class_fingerprint: The fingerprint of that schema; set by each generated class.
        class_title: The schema's title, as for ``Model``.
    """

    model_config = ConfigDict(extra="forbid", frozen=True, **_CONFIG)

    schema_type: ClassVar[SchemaTypes] = SchemaTypes.TYPE
    class_fingerprint: ClassVar[str] = ""
    class_title: ClassVar[str] = ""


class Reference(TypeModel):
    """A reference to another object by its identifier.

    Attributes:
        id: The identifier of the referenced object.
        model: The name of the referenced object's model, when the reference does not imply it.
    """

    id: str
    model: str | None = None
