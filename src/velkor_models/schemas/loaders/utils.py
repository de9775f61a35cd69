from pathlib import Path
from typing import Any, TypeVar, overload

from pydantic import BaseModel, ValidationError

from velkor_models.schemas.loaders.json_text import read_json
from velkor_models.schemas.loaders.record_errors import explain, kind_of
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
        RecordsFileError: The file is not UTF-8 JSON, or an element does not fit ``model_cls``;
            the message names the file and says what is wrong, in the format's terms.
        OSError: The file cannot be read.
    """
    path = Path(json_file)
    data = read_json(path)
    listed = isinstance(data, list)
    elements = data if listed else [data]
    records: list[Any] = []
    problems: list[str] = []
    first: ValidationError | None = None
    for index, element in enumerate(elements):
        where = f"element {index}" if listed else ""
        if not isinstance(element, dict):
            expected = (
                "must be an object" if listed else "must hold an object (or an array of them)"
            )
            problems.append(f"{where or 'the file'} {expected}, not {kind_of(element)}")
            continue
        name = element.get("name")
        if isinstance(name, str) and name.isidentifier():
            where = name
        try:
            records.append(model_cls.model_validate(element))
        except ValidationError as exc:
            first = first or exc
            problems.extend(
                f"{where}: {message}" if where else message
                for message in explain(exc, model_cls, element)
            )
    if problems:
        names = [
            e["name"] for e in elements if isinstance(e, dict) and isinstance(e.get("name"), str)
        ]
        raise RecordsFileError(
            path, problems, names, complete=len(names) == len(elements)
        ) from first
    return records


class RecordsFileError(ValueError):
    """The records of a file do not fit their class.

    Attributes:
        path: The file.
        problems: What is wrong, one message each, without the file.
        names: The "name" of every element that gives one as text: the models (or option sets)
            the file meant to define, which now fail with it.
        complete: Whether every element gives its name, so that ``names`` is all the file defines.
    """

    # The problems a message shows; the count of the rest follows them.
    SHOWN = 5

    def __init__(self, path: Path, problems: list[str], names: list[str], complete: bool) -> None:
        shown = "; ".join(problems[: self.SHOWN])
        more = len(problems) - self.SHOWN
        super().__init__(f"{path}: {shown}" + (f" (and {more} more)" if more > 0 else ""))
        self.path = path
        self.problems = problems
        self.names = names
        self.complete = complete
