"""The closest known name to a misspelt one, for the "did you mean" of an error message."""

import difflib
from collections.abc import Iterable


def closest_name(name: str, choices: Iterable[str]) -> str | None:
    """The choice that ``name`` most likely means, or None when none is close.

    Case is ignored: a name that differs from a choice only in case (``Isbn`` for ``ISBN``) gets
    that choice first; otherwise the closest by spelling, compared in one case. A choice equal to
    ``name`` itself is never suggested.
    """
    folded: dict[str, str] = {}
    for choice in choices:
        if choice != name:
            folded.setdefault(choice.casefold(), choice)
    key = name.casefold()
    if key in folded:
        return folded[key]
    close = difflib.get_close_matches(key, list(folded), n=1)
    return folded[close[0]] if close else None
