import json
from pathlib import Path
from typing import Any, TypeVar, overload

from pydantic import BaseModel, ValidationError

from velkor_utils.models.records.schema import ObjectSchema

RecordT = TypeVar("RecordT", bound=BaseModel)


# A default class for a type-variable parameter is spelled with overloads: mypy rejects it in
# the signature itself, on an installed package and when it checks for 3.13 and later.
@overload
def load_object_schema_from_json_file(json_file: Path | str) -> list[ObjectSchema]: ...


@overload
def load_object_schema_from_json_file(
    json_file: Path | str, model_cls: type[RecordT]
) -> list[RecordT]: ...


def load_object_schema_from_json_file(
    json_file: Path | str, model_cls: type[BaseModel] = ObjectSchema
) -> list[Any]:
    """Reads the records of one JSON file.

    A top-level list holds one record per element; a top-level object is one record.

    Args:
        json_file: The UTF-8 JSON file to read.
        model_cls: The record class each element is validated as.

    Returns:
        list: The records, in file order.

    Raises:
        ValueError: The file is not UTF-8 JSON, or an element does not fit ``model_cls``; the
            message names the file, and the original error is chained.
        OSError: The file cannot be read.
    """
    path = Path(json_file)
    try:
        data = json.loads(path.read_text(encoding="utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ValueError(f"{path}: not a UTF-8 JSON file: {exc}") from exc
    elements = data if isinstance(data, list) else [data]
    records: list[Any] = []
    for index, element in enumerate(elements):
        try:
            records.append(model_cls.model_validate(element))
        except ValidationError as exc:
            where = f"element {index}" if isinstance(data, list) else "the top-level object"
            raise ValueError(f"{path}: {where} is not a valid {model_cls.__name__}: {exc}") from exc
    return records
