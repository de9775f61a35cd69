from typing import ClassVar

from pydantic import BaseModel, ConfigDict

from velkor_utils.models.enums import SchemaTypes


class Model(BaseModel):
    """Base of the generated models that have an identity of their own.

    Unknown fields are refused, so that a typo in the data fails instead of vanishing, and
    assignments are validated like construction. Defaults are validated too, so that a default
    written as JSON (a date as text, a model as a mapping) becomes a value of the field's type.

    Attributes:
        schema_type: The kind of schema the class was generated from; set by each generated class.
        class_fingerprint: The fingerprint of that schema; set by each generated class.
    """

    model_config = ConfigDict(extra="forbid", validate_assignment=True, validate_default=True)

    # Declared with the types the generated classes give them, so that their assignments type-check
    # as overrides; the base's own values say "an object, of no schema".
    schema_type: ClassVar[SchemaTypes] = SchemaTypes.OBJECT
    class_fingerprint: ClassVar[str] = ""


class TypeModel(BaseModel):
    """Base of the generated value types that are embedded in other models.

    A value has no identity, so instances are frozen: they compare, and hash when their fields
    do, by value. Defaults are validated, as for ``Model``.

    Attributes:
        schema_type: The kind of schema the class was generated from; set by each generated class.
        class_fingerprint: The fingerprint of that schema; set by each generated class.
    """

    model_config = ConfigDict(extra="forbid", frozen=True, validate_default=True)

    schema_type: ClassVar[SchemaTypes] = SchemaTypes.TYPE
    class_fingerprint: ClassVar[str] = ""


class Reference(TypeModel):
    """A reference to another object by its identifier.

    Attributes:
        id: The identifier of the referenced object.
        model: The name of the referenced object's model, when the reference does not imply it.
    """

    id: str
    model: str | None = None
