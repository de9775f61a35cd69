"""Defaults that always build, and models that can be built at all.

A generated model validates its defaults: a default written as a mapping builds an instance of
the model it stands for, whose own missing properties take their defaults in turn. Followed
through, a default can come back to itself (``Node.child: Node | bool = {}``, or ``Ping.pong =
{}`` with ``Pong.ping = {}``): every instance of that model would then build without end, so such
a default is refused, naming the cycle. Likewise a model whose required properties need, through
other models, an instance of itself can never be built from finite data.

For the check that builds one instance of every written model, this module also makes up
minimal data for a model: its required properties, each with a value that fits its type and
limits where one can be made up.
"""

from __future__ import annotations

import math
from collections import deque
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Annotated, Any

from pydantic import Field, TypeAdapter, ValidationError

from velkor_models.classes.builder.validators.value_checks import FORMAT_CHECKS
from velkor_models.classes.builder.validators.value_checks import validate_unique_items
from velkor_models.generation.graphs import strongly_connected
from velkor_utils.models.records.schema import REFERENCE_TYPE, SIMPLE_TYPE_NAMES, PropertyData

# A property with a default, by the model that defines it and its key.
Site = tuple[str, str]


@dataclass(frozen=True)
class ModelView:
    """A model's instances as validation sees them: every property, inherited ones included,
    with the model that defines it, and every required key."""

    properties: Mapping[str, tuple[str, PropertyData]]
    required: frozenset[str]


def _names(types: str | list[str]) -> list[str]:
    return [types] if isinstance(types, str) else list(types)


def _is_model(name: str) -> bool:
    return name not in SIMPLE_TYPE_NAMES and name != REFERENCE_TYPE


def label(site: Site) -> str:
    owner, key = site
    return f"{owner}.{key}" if key.isidentifier() else f"{owner}[{key!r}]"


# ---- defaults that come back to themselves ----


def _sites_reached(value: Any, prop: PropertyData, views: Mapping[str, ModelView]) -> set[Site]:
    """The defaults that validating ``value`` as ``prop``'s type takes, directly.

    Every model of a union is followed: validation may try each of them, and a model's missing
    properties take their defaults before its unknown keys are refused.
    """
    reached: set[Site] = set()
    pending: list[tuple[Any, str | list[str], str | list[str] | None]] = [
        (value, prop.type, prop.items)
    ]
    while pending:
        value, types, items = pending.pop()
        names = _names(types)
        if isinstance(value, dict):
            for name in names:
                view = views.get(name)
                if view is None:
                    continue
                for key, item in value.items():
                    if key in view.properties:
                        inner = view.properties[key][1]
                        pending.append((item, inner.type, inner.items))
                for key, (owner, inner) in view.properties.items():
                    if key not in value and inner.default is not None:
                        reached.add((owner, key))
        elif isinstance(value, list) and "array" in names:
            pending.extend((item, items or "any", None) for item in value)
    return reached


def default_cycles(views: Mapping[str, ModelView]) -> dict[Site, list[Site]]:
    """Every default that leads back to itself, with one cycle through it (first and last the
    same site)."""
    edges: dict[Site, set[Site]] = {}
    for name, view in views.items():
        for key, (owner, prop) in view.properties.items():
            if owner == name and prop.default is not None:
                edges[(owner, key)] = _sites_reached(prop.default, prop, views)
    cycles: dict[Site, list[Site]] = {}
    for component in strongly_connected(edges):
        members = set(component)
        if len(component) == 1 and component[0] not in edges.get(component[0], ()):
            continue
        for site in component:
            cycles[site] = _cycle_through(site, edges, members)
    return cycles


def _cycle_through(start: Site, edges: Mapping[Site, set[Site]], members: set[Site]) -> list[Site]:
    """The shortest path from ``start`` back to it, inside its component."""
    previous: dict[Site, Site] = {}
    frontier = [start]
    while frontier:
        following = []
        for site in frontier:
            for target in sorted(edges.get(site, set()) & members):
                if target == start:
                    path = [site]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return [start, *reversed(path[:-1]), start] if len(path) > 1 else [start, start]
                if target not in previous:
                    previous[target] = site
                    following.append(target)
        frontier = following
    return [start, start]  # pragma: no cover - a component's member always has a way back


# ---- models that can be built ----


def _needs(prop: PropertyData) -> list[str] | None:
    """The model names one of which a required property's value must be, or None when a value
    without any model fits (a number, a reference, an empty array, ...)."""
    models: list[str] = []
    for name in _names(prop.type):
        if name == "array":
            if not prop.min_items:
                return None
            inner = PropertyData(type=prop.items or "any")
            item_models = _needs(inner)
            if item_models is None:
                return None
            models.extend(item_models)
        elif _is_model(name):
            models.append(name)
        else:
            return None
    return models


def buildable(views: Mapping[str, ModelView]) -> dict[str, int]:
    """The models that finite data can build, each with its rank: a required property of a model
    can always be given a value that needs only models of lower rank.

    A model is buildable once each of its required properties has a value that needs no model,
    or needs a model that is buildable already; each model that becomes buildable is passed on to
    the properties waiting for it, so the work is linear in the properties.
    """
    waiting: dict[str, int] = {}  # model -> its required properties without a value yet
    watchers: dict[str, list[tuple[str, str]]] = {}  # model -> (model, key) that it would serve
    ranks: dict[str, int] = {}
    ready: deque[str] = deque()
    for name in sorted(views):
        view = views[name]
        open_keys = [key for key in sorted(view.required) if not _fits(view, key, {}, views)]
        waiting[name] = len(open_keys)
        for key in open_keys:
            for needed in set(_needs(view.properties[key][1]) or ()):
                watchers.setdefault(needed, []).append((name, key))
        if not open_keys:
            ready.append(name)
    served: set[tuple[str, str]] = set()
    while ready:
        name = ready.popleft()
        ranks[name] = len(ranks)
        for watcher in watchers.get(name, ()):
            if watcher not in served:
                served.add(watcher)
                waiting[watcher[0]] -= 1
                if waiting[watcher[0]] == 0:
                    ready.append(watcher[0])
    return ranks


def _fits(view: ModelView, key: str, ranks: Mapping[str, int], views: Mapping[str, Any]) -> bool:
    owner_prop = view.properties.get(key)
    if owner_prop is None or owner_prop[1].default is not None:
        return True
    needed = _needs(owner_prop[1])
    # A model that is not planned (it failed) is reported on its own account.
    return needed is None or any(n in ranks or n not in views for n in needed)


def unbuildable_reason(name: str, views: Mapping[str, ModelView], ranks: Mapping[str, int]) -> str:
    """Why no finite data builds ``name``: the required properties that lead back."""
    path = [name]
    steps = []
    current = name
    while True:
        view = views[current]
        key = next(k for k in sorted(view.required) if not _fits(view, k, ranks, views))
        needed = [n for n in _needs(view.properties[key][1]) or [] if n in views]
        steps.append(f"{current}.{key}" if key.isidentifier() else f"{current}[{key!r}]")
        current = needed[0]
        if current in path:
            break
        path.append(current)
    return (
        f"no data can build it: its required properties need an instance of a model that needs "
        f"one in turn, without end ({' -> '.join(steps)} -> {current}); make one of them "
        "optional, give it a default, or let it be a Reference"
    )


# ---- values that fit a property ----

# A value of each string format, for the data made up for a model.
_FORMAT_SAMPLES = {
    "uuid": "00000000-0000-0000-0000-000000000000",
    "uri": "https://example.org/",
    "email": "someone@example.org",
    "ipv4": "192.0.2.1",
    "ipv6": "2001:db8::1",
}
_SIMPLE_SAMPLES = {
    "boolean": False,
    "date": "2000-01-01",
    "datetime": "2000-01-01T00:00:00",
    "any": None,
    "object": {},
    "Reference": {"id": "x"},
}


@dataclass
class Sample:
    """Data made up for a model: a value for each required property without a default.

    A made-up value need not fit: custom code may refuse any value it does not expect, and a
    pattern's match is not made up. A failure under a made-up key therefore says nothing about
    the model; its defaults, and everything else, must build.
    """

    data: dict[str, Any]


# How much data is made up for one model: nested instances of required models beyond these
# are left empty (the failure under their key is not held against the model), so that a long
# chain of required models, or many models that need the same ones, stays small.
SAMPLE_DEPTH = 24
SAMPLE_MODELS = 2000


def minimal_data(name: str, views: Mapping[str, ModelView], ranks: Mapping[str, int]) -> Sample:
    """Data for ``name`` with a value for each required property without a default."""
    return Sample(_fill(name, views, ranks, 0, [SAMPLE_MODELS]))


def _fill(
    name: str,
    views: Mapping[str, ModelView],
    ranks: Mapping[str, int],
    depth: int,
    budget: list[int],
) -> dict[str, Any]:
    view = views[name]
    data = {}
    budget[0] -= 1
    for key in sorted(view.required):
        prop = view.properties[key][1]
        if prop.default is None:
            data[key] = _value(prop, views, ranks, ranks.get(name, 0), depth, budget)
    return data


def _value(
    prop: PropertyData,
    views: Mapping[str, ModelView],
    ranks: Mapping[str, int],
    below: int,
    depth: int,
    budget: list[int],
) -> Any:
    names = _names(prop.type)
    if prop.options and "array" not in names:
        return prop.options[0]
    for name in names:
        if _is_model(name):
            continue
        if name == "array":
            count = prop.min_items or 0
            if count and prop.options:
                return [prop.options[0]] * count
            if not count:
                return []
            item = _value(PropertyData(type=prop.items or "any"), views, ranks, below, depth, budget)
            return [item] * count
        if name == "string":
            return _FORMAT_SAMPLES[prop.format] if prop.format else "x" * (prop.min_length or 0)
        if name in ("integer", "number"):
            number = sample_number(prop, name == "integer")
            return 0 if number is None else number
        return _SIMPLE_SAMPLES[name]
    # A model that finite data builds, of a lower rank, so that making up data ends.
    models = sorted((n for n in names if n in ranks and ranks[n] < below), key=ranks.__getitem__)
    if not models or depth >= SAMPLE_DEPTH or budget[0] <= 0:
        return {}
    return _fill(models[0], views, ranks, depth + 1, budget)


def sample_number(prop: PropertyData, integer: bool) -> int | float | None:
    """A number that fits the property's limits and step, or None when none is found."""
    lows = [v for v in (prop.minimum, prop.exclusive_minimum) if v is not None]
    highs = [v for v in (prop.maximum, prop.exclusive_maximum) if v is not None]
    base = max(lows) if lows else min(highs) if highs else 0
    step = prop.multiple_of or 1
    start = math.floor(base / step)
    for k in [*range(start, start + 64), *range(start - 1, start - 64, -1)]:
        candidate: int | float = k * step
        if integer:
            if not float(candidate).is_integer():
                continue
            candidate = int(candidate)
        if constraint_problem(candidate, prop) is None:
            return candidate
    return None


# ---- values against the limits ----

_adapters: dict[str, TypeAdapter[Any]] = {}


def constraint_problem(value: Any, prop: PropertyData) -> str | None:
    """Why ``value`` breaks one of ``prop``'s limits or its format, or None when it keeps them.

    Checked by the validators the generated field uses, so the answer is the model's own. The
    value's type is not checked here.
    """
    keys = prop.constraint_keys()
    if not keys or value is None:
        return None
    kind = _names(prop.type)[0]
    python_type: Any = {"integer": int, "number": float, "string": str, "array": list[Any]}[kind]
    limits = {
        "ge": prop.minimum,
        "gt": prop.exclusive_minimum,
        "le": prop.maximum,
        "lt": prop.exclusive_maximum,
        "multiple_of": prop.multiple_of,
        "min_length": prop.min_length if kind == "string" else prop.min_items,
        "max_length": prop.max_length if kind == "string" else prop.max_items,
        "pattern": prop.pattern,
    }
    arguments = {k: v for k, v in limits.items() if v is not None}
    cache_key = repr((kind, sorted(arguments.items())))
    adapter = _adapters.get(cache_key)
    if adapter is None:
        adapter = _adapters[cache_key] = TypeAdapter(Annotated[python_type, Field(**arguments)])
    try:
        adapter.validate_python(value)
        if prop.format is not None:
            FORMAT_CHECKS[prop.format](value)
        if prop.unique_items:
            validate_unique_items(value)
    except ValidationError as exc:
        message = exc.errors()[0]["msg"]
        return f"breaks a limit: {message[:1].lower()}{message[1:]}"
    except ValueError as exc:
        return f"breaks a limit: {exc}"
    return None
