from collections.abc import Callable
from typing import Any

from velkor_models.classes.builder.validators.any_value import any_value
from velkor_models.classes.builder.validators.choice_checks import validate_options
from velkor_models.classes.builder.validators.value_checks import FORMAT_CHECKS
from velkor_models.classes.builder.validators.value_checks import validate_unique_items
from velkor_utils.models.records.schema import PropertyData

# (method name, validator called by the method, options passed to it or None)
ValidatorEntry = tuple[str, Callable[..., Any], list[Any] | None]


class ValidatorResolver:
    """Derives the validator methods a generated class needs for a property."""

    @staticmethod
    def process_property(property_name: str, property_config: PropertyData) -> list[ValidatorEntry]:
        """Returns one entry per validation rule that the property's configuration asks for.

        Rules that pydantic checks itself (number limits, lengths, patterns) need no method:
        they are arguments of the field.

        Args:
            property_name: The property the validators check (the field's Python name).
            property_config: The property's schema.

        Returns:
            list[ValidatorEntry]: The method name, the validator and its options, per rule.
        """
        entries: list[ValidatorEntry] = []
        if property_config.options:
            entries.append(
                (
                    f"validate_{property_name}_options",
                    validate_options,
                    list(property_config.options),
                )
            )
        if property_config.format is not None:
            check = FORMAT_CHECKS[property_config.format]
            entries.append((f"validate_{property_name}_format", check, None))
        if property_config.unique_items:
            entries.append((f"validate_{property_name}_unique_items", validate_unique_items, None))
        for rule in property_config._resets_inherited_rules:
            # Same method name as the inherited validator, which it thereby replaces.
            name = f"validate_{property_name}_{rule}"
            if all(entry[0] != name for entry in entries):
                entries.append((name, any_value, None))
        return entries
