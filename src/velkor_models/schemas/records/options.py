from typing import Any

from pydantic import BaseModel, ConfigDict, Field


class OptionSchema(BaseModel):
    """A named set of allowed values that properties refer to by ``options_set``.

    Attributes:
        schema_uri: The file's ``"$schema"``, for editors; ignored.
        name: The name properties use to refer to the set.
        options: The allowed values, JSON values.
        description: Free text for the reader of the set.
    """

    model_config = ConfigDict(extra="forbid")

    schema_uri: str | None = Field(
        default=None,
        alias="$schema",
        exclude=True,
        description="The JSON Schema of this file, for editors (velkor-models schema --kind "
        "options writes it); generation ignores it.",
    )
    name: str = Field(description='The name that properties give as their "options_set".')
    options: list[Any] = Field(description="The values allowed, JSON values.")
    description: str | None = Field(default=None, description="What the set means, for people.")
