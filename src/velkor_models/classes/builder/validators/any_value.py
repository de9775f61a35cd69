from typing import Any


def any_value(value: Any) -> Any:
    """Accepts any value of a property that redefines an inherited one without its options.

    A subclass's validator method of the same name replaces the inherited one, so the options of
    the base class's property stop applying to the subclass's own property.

    Args:
        value: The property's value.

    Returns:
        Any: The value, unchanged.
    """
    return value
