"""Checks of a property's value that generated validator methods call: string formats and
unique array elements.

Each check returns the value unchanged, so the model keeps the data exactly as given (a URI is
not normalised, a UUID keeps its letter case), and passes None, the value of a property left
out.
"""

import ipaddress
import re
from typing import Any

from pydantic_core import SchemaValidator, ValidationError, core_schema

_UUID = re.compile(r"[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}")
_url_validator: SchemaValidator | None = None


def validate_uuid(value: Any) -> Any:
    """Accepts a UUID in its text form, 8-4-4-4-12 hexadecimal digits, in either letter case.

    Raises:
        ValueError: The value is not such a text.
    """
    if value is not None and not (isinstance(value, str) and _UUID.fullmatch(value)):
        raise ValueError("not a UUID (8-4-4-4-12 hexadecimal digits)")
    return value


def validate_uri(value: Any) -> Any:
    """Accepts an absolute URI: a scheme, then what the scheme allows (``https://example.org``,
    ``urn:isbn:0451450523``).

    Raises:
        ValueError: The value is not an absolute URI.
    """
    global _url_validator
    if value is None:
        return value
    if _url_validator is None:
        _url_validator = SchemaValidator(core_schema.url_schema())
    try:
        _url_validator.validate_python(value)
    except ValidationError as exc:
        reason = exc.errors()[0]["msg"]
        raise ValueError(f"not an absolute URI: {reason[:1].lower()}{reason[1:]}") from None
    return value


def validate_email(value: Any) -> Any:
    """Accepts an e-mail address (``someone@example.org``), without a display name.

    Needs the ``email-validator`` package.

    Raises:
        ValueError: The value is not an e-mail address.
        ImportError: ``email-validator`` is not installed.
    """
    if value is None:
        return value
    try:
        import email_validator  # type: ignore[import-not-found, unused-ignore]
    except ImportError as exc:
        raise ImportError(
            "checking the format 'email' needs the email-validator package: "
            "pip install 'velkor_models[email]'"
        ) from exc
    if not isinstance(value, str):
        raise ValueError("not an e-mail address")
    try:
        email_validator.validate_email(value, check_deliverability=False)
    except email_validator.EmailNotValidError as exc:
        raise ValueError(f"not an e-mail address: {exc}") from None
    return value


def validate_ipv4(value: Any) -> Any:
    """Accepts an IPv4 address in dotted-quad form (``192.0.2.1``).

    Raises:
        ValueError: The value is not such an address.
    """
    if value is not None:
        try:
            ipaddress.IPv4Address(value if isinstance(value, str) else "")
        except ValueError:
            raise ValueError("not an IPv4 address") from None
    return value


def validate_ipv6(value: Any) -> Any:
    """Accepts an IPv6 address (``2001:db8::1``), without a zone.

    Raises:
        ValueError: The value is not such an address.
    """
    if value is not None:
        try:
            if not isinstance(value, str) or "%" in value:
                raise ValueError
            ipaddress.IPv6Address(value)
        except ValueError:
            raise ValueError("not an IPv6 address") from None
    return value


def validate_unique_items(value: Any) -> Any:
    """Accepts a list whose elements all differ (compared with ``==``).

    Raises:
        ValueError: Two elements are equal; the message gives their positions.
    """
    if not isinstance(value, list):
        return value
    seen: dict[Any, int] = {}
    unhashable: list[tuple[int, Any]] = []
    for index, item in enumerate(value):
        try:
            first = seen.setdefault(item, index)
        except TypeError:  # a model or a mapping: compared one by one
            first = next((i for i, other in unhashable if other == item), index)
            if first == index:
                unhashable.append((index, item))
        if first != index:
            raise ValueError(f"elements {first} and {index} are equal; the elements must differ")
    return value


# The check of each string format, by the format's name in the application format.
FORMAT_CHECKS = {
    "uuid": validate_uuid,
    "uri": validate_uri,
    "email": validate_email,
    "ipv4": validate_ipv4,
    "ipv6": validate_ipv6,
}
