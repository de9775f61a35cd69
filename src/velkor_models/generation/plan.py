"""Plans a run: which module each model goes to, what is wrong before anything is written, and
in which order the modules can be rendered.

Models that refer to each other in a cycle (through fields, arrays, unions, ``extends`` or the
custom code's imports) share one module, so that the generated package has no import cycle: each
of them keeps its own module, which re-exports its class from the shared one. A model that fails
takes every model that depends on it down with it, with that reason, so that the package never
lists a model whose imports are broken.
"""

from __future__ import annotations

import ast
import functools
import hashlib
import importlib.metadata
import importlib.util
import json
import keyword
import unicodedata
from collections.abc import Iterable, Iterator
from dataclasses import dataclass, field
from datetime import date, datetime
from pathlib import Path
from typing import Any

from velkor_models.classes.builder.validators.choice_checks import validate_options
from velkor_models.classes.constants import BASE_OBJECT_TYPE
from velkor_models.classes.records.dependencies import DependencyModelNames
from velkor_models.generation.defaults import ModelView, Sample, buildable, constraint_problem
from velkor_models.generation.defaults import minimal_data
from velkor_models.generation.defaults import default_cycles, label, unbuildable_reason
from velkor_models.generation.fields import FieldNameError, custom_code_names, field_names, rules
from velkor_models.generation.formatters import BLACK, FORMATTER_TOOLS, FORMATTERS, RUFF
from velkor_models.generation.graphs import strongly_connected
from velkor_models.generation.read import Application, Problem, SchemaSource
from velkor_models.schemas.utils.model_digest import calculate_model_digest
from velkor_utils.models.records.schema import REFERENCE_TYPE, SIMPLE_TYPE_NAMES, ObjectSchema
from velkor_utils.models.records.schema import PropertyData
from velkor_utils.names import closest_name

# Modules the generator writes besides the models; no model may take these names.
INIT_MODULE = "__init__"
STATIC_MODULE = "static_files"
# A module shared by the models of one cycle is named after its first member's module.
CYCLE_MODULE_PREFIX = "_cycle_"
# Type names that are not models.
BUILTIN_TYPE_NAMES = SIMPLE_TYPE_NAMES
# How deep a module's imports may nest before it loads the deeper modules it needs first, one
# after another: a nested import takes about seven frames of the interpreter's recursion limit, so
# a chain of a few hundred models imported head first would exceed it.
CHAIN_DEPTH = 16
# Models that refer to each other in a cycle of more than this many are built on first use
# (``defer_build``), and so is every model that needs one of them. Building a class of a cycle
# walks, depth first, every class of the cycle that is not built yet: about 20 frames of the
# interpreter's recursion limit per class in the deepest shape measured (a ring of models that each
# hold a list of the next), so a cycle of 40 built at import, below 20 nested imports, fills the
# limit of 1000; and each class's validator holds a copy of every class it reaches, so building
# them all grows with the square of the cycle. A class built on first use builds in a thread sized
# for it (see ``velkor_models.classes.model``), and only the classes an application uses are built.
DEFERRED_CYCLE = 32


@dataclass
class ModelPlan:
    """One model to generate."""

    schema: ObjectSchema
    source: Path
    module: str  # the module that gives the model by name (its own, or a re-export)
    fingerprint: str = ""
    # The Python name of each own property's field, by key.
    fields: dict[str, str] = field(default_factory=dict)
    # Properties that redefine an ancestor's property, by key, with the ancestor's validator
    # rules ("options", "format", "unique_items") they do not have themselves: the ancestor's
    # validator methods must not apply to them.
    reset_validators: dict[str, tuple[str, ...]] = field(default_factory=dict)
    depends: set[str] = field(default_factory=set)  # other models it needs at import
    deferred: bool = False  # built on first use (see DEFERRED_CYCLE)

    @property
    def name(self) -> str:
        return self.schema.name


@dataclass
class ModulePlan:
    """One module that defines classes: one model's, or the shared module of a cycle."""

    name: str
    members: list[ModelPlan]  # in definition order: a base before the classes extending it
    inputs: str = ""
    # Modules deeper than CHAIN_DEPTH that it needs, directly or not, each after what it imports:
    # it imports them one after another before its own imports, so that they never nest deeply.
    preload: list[str] = field(default_factory=list)

    @property
    def shared(self) -> bool:
        return len(self.members) > 1


@dataclass
class Plan:
    """What a run will render, in an order where every module comes after what it imports."""

    package: str
    names: DependencyModelNames
    modules: list[ModulePlan]
    models: dict[str, ModelPlan]
    failed: list[Problem]
    # Model name -> the models that need it at import, so a failure found later spreads too.
    dependents: dict[str, set[str]]
    # Each model's instances as validation sees them, and the rank of each model that finite
    # data can build: what making up minimal data for a model needs.
    views: dict[str, ModelView] = field(default_factory=dict)
    ranks: dict[str, int] = field(default_factory=dict)
    # What formats the modules' texts (BLACK or RUFF); part of every module's recorded inputs.
    formatter: str = BLACK

    def sample(self, name: str) -> Sample:
        """Minimal data for the model ``name``: a value for each required property."""
        return minimal_data(name, self.views, self.ranks)



@functools.cache  # the installed metadata does not change during a run; reading it is slow
def generator_version(formatter: str = BLACK) -> str:
    """The generator's version and the formatters' versions, as a generated module records them."""
    versions = []
    for name in ("velkor_models", *FORMATTER_TOOLS[formatter]):
        try:
            versions.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            versions.append(f"{name} unknown")
    return ", ".join(versions)


def plan_models(app: Application, package: str, formatter: str = BLACK) -> Plan:
    """Checks the application's models and plans their modules; see the module docstring."""
    failed: list[Problem] = []

    def fail(model: SchemaSource | ModelPlan, problem: str) -> None:
        failed.append(Problem(model.schema.name, f"{model.source}: {model.schema.name}: {problem}"))

    names = DependencyModelNames.from_schemas(s.schema for s in app.schemas)
    # Models whose schema file failed, by the name the file gives: what needs them fails with them.
    unread = set(app.failed_models) - {s.schema.name for s in app.schemas}
    models = _place(app.schemas, names, fail, failed)
    _resolve_options(models, app, fail)
    known = set(models) | {p.what for p in failed} | unread
    for model in list(models.values()):
        problem = _type_problem(model, known, app.unnamed_failures)
        if problem:
            fail(model, problem)
            del models[model.name]
    for cycle in _inheritance_cycles(models):
        for name in cycle:
            fail(models[name], f"inheritance cycle: {' extends '.join([*cycle, cycle[0]])}")
        for name in cycle:
            del models[name]
    # Models whose base, or a model they use, failed: they fail with it, once it is known (and
    # not for a default that cannot be checked against a model that is gone).
    gone = {p.what for p in failed} | unread
    orphaned: set[str] = set()
    for model in _bases_before_subclasses(models):
        if not _has_all_ancestors(model, models) or gone.intersection(_type_names_of(model.schema)):
            orphaned.add(model.name)
            continue
        problem = _fields_problem(model, models) or _defaults_problem(model, models)
        if problem:
            fail(model, problem)
            del models[model.name]
    views = model_views({name: m for name, m in models.items() if name not in orphaned})
    for site, steps in sorted(default_cycles(views).items()):
        owner, key = site
        if owner not in {p.what for p in failed}:
            default = views[owner].properties[key][1].default
            fail(
                models[owner],
                f"property {key!r}: default {default!r} builds itself without end "
                f"({' -> '.join(label(step) for step in steps)}); remove one of these defaults",
            )
    ranks = buildable(views)
    for name in sorted(set(views) - set(ranks) - {p.what for p in failed}):
        fail(models[name], unbuildable_reason(name, views, ranks))
    failed_names = {p.what for p in failed} | unread
    models = {name: m for name, m in models.items() if name not in failed_names}

    for model in models.values():
        model.depends = _dependencies(model, package, names) & (set(models) | failed_names)
        model.depends.discard(model.name)
    dependents: dict[str, set[str]] = {}
    for model in models.values():
        for needed in model.depends:
            dependents.setdefault(needed, set()).add(model.name)
    for name in list(failed_names):
        for dependent, reason in spread_failure(name, dependents, set(models)):
            fail(models[dependent], reason)
            del models[dependent]

    modules = _modules(models)
    _plan_preloads(modules)
    _plan_deferred(modules)
    for module in modules:
        for member in module.members:
            member.fingerprint = calculate_model_digest(member.schema)
        module.inputs = _inputs(module, package, names, models, formatter)
    return Plan(
        package, names, modules, models, failed, dependents, views, ranks, formatter=formatter
    )


def spread_failure(
    failed: str, dependents: dict[str, set[str]], alive: set[str]
) -> Iterator[tuple[str, str]]:
    """Yields every model in ``alive`` that needs ``failed``, directly or not, with the reason."""
    pending = [failed]
    seen = {failed}
    while pending:
        name = pending.pop()
        for dependent in sorted(dependents.get(name, ())):
            if dependent not in seen and dependent in alive:
                seen.add(dependent)
                pending.append(dependent)
                yield dependent, f"depends on {name}, which failed"


# ---- placement and option sets ----


def _place(
    schemas: list[SchemaSource], names: DependencyModelNames, fail: Any, failed: list[Problem]
) -> dict[str, ModelPlan]:
    """Gives each model its module.

    A class name defined twice, or a module that two models would write, has no right owner:
    every claimant fails rather than the one that happens to sort first winning.
    """
    by_name: dict[str, list[SchemaSource]] = {}
    by_module: dict[str, list[SchemaSource]] = {}
    for item in schemas:
        by_name.setdefault(item.schema.name, []).append(item)
    for same_name in by_name.values():
        by_module.setdefault(names.get_module(same_name[0].schema.name), []).append(same_name[0])
    placed: dict[str, ModelPlan] = {}
    for item in schemas:
        name = item.schema.name
        module = names.get_module(name)
        others = [o for o in by_name[name] if o is not item]
        read_as = [n for n in (name, module) if unicodedata.normalize("NFKC", n) != n]
        if others:
            problem = f"model {name} is defined more than once (also in {others[0].source})"
        elif name == BASE_OBJECT_TYPE:
            problem = f"the class name {name} is reserved: it means the generated models' base"
        elif name.startswith("__") and name.endswith("__"):
            problem = (
                f"the class name {name} is reserved: names like __x__ are the package's own "
                "(__all__, __getattr__, __path__, ...)"
            )
        elif name == "annotations":
            problem = (
                "the class name annotations is reserved: every generated module binds it "
                "(from __future__ import annotations)"
            )
        elif read_as:
            normal = unicodedata.normalize("NFKC", read_as[0])
            problem = (
                f"Python reads the name {read_as[0]!r} as {normal!r} (its NFKC form), so an import "
                f"of it would ask for another name; write it as {normal!r}"
            )
        elif name in by_module or name == STATIC_MODULE or name.startswith(CYCLE_MODULE_PREFIX):
            problem = (
                f"the class name {name} is also the name of a module of the package ({name}.py): "
                f"once that module is imported, the package's attribute {name} is the module, "
                'not the class; give the schema whose module it is another "module"'
            )
        elif module in (INIT_MODULE, STATIC_MODULE) or keyword.iskeyword(module):
            problem = f'module name {module!r} is reserved; give the schema another "module"'
        elif module.startswith("_"):
            problem = (
                f"module name {module!r} is reserved: modules starting with '_' are the "
                'generator\'s own; give the schema another "module"'
            )
        elif others := [o for o in by_module[module] if o is not item]:
            problem = (
                f"module {module}.py is also the module of {others[0].schema.name} "
                f"({others[0].source})"
            )
        else:
            placed[name] = ModelPlan(item.schema, item.source, module)
            continue
        failed.append(Problem(name, f"{item.source}: {problem}"))
    return placed


def _resolve_options(models: dict[str, ModelPlan], app: Application, fail: Any) -> None:
    """Fills ``options`` of every property that names an option set, before fingerprinting.

    The fingerprint then covers the options themselves, so editing an option set regenerates
    the models that use it.
    """
    for model in list(models.values()):
        properties: dict[str, PropertyData] = {}
        problem = None
        for prop_name, prop in model.schema.properties.items():
            if prop.options_set is not None:
                places = app.option_sets.get(prop.options_set, [])
                if prop.options is not None:
                    problem = f"property {prop_name!r} has both options and options_set"
                elif len(places) != 1:
                    problem = f"property {prop_name!r}: " + _option_set_problem(
                        prop.options_set, places, app
                    )
                else:
                    prop = prop.model_copy(update={"options": list(places[0][1].options)})
            if problem:
                break
            properties[prop_name] = prop
        if problem:
            fail(model, problem)
            del models[model.name]
        else:
            model.schema = model.schema.model_copy(update={"properties": properties})


def _option_set_problem(name: str, places: list[Any], app: Application) -> str:
    """Why a property's option set cannot be used: none, or more than one, defines it."""
    if places:
        return f"option set {name!r} is defined more than once"
    if name in app.failed_option_sets:
        return f"depends on option set {name!r}, which failed"
    close = closest_name(name, app.option_sets)
    hint = f" (did you mean {close!r}?)" if close else ""
    return f"option set {name!r} is not defined in options/{hint}"


# ---- checks ----


def _type_names(prop: PropertyData) -> Iterator[str]:
    for names in (prop.type, prop.items):
        if names is not None:
            yield from [names] if isinstance(names, str) else names


def _type_problem(model: ModelPlan, known: set[str], unread: list[Path]) -> str | None:
    """An unknown type name, with the closest known name as a suggestion."""
    choices = sorted(BUILTIN_TYPE_NAMES | {REFERENCE_TYPE} | known)
    extends = model.schema.extends
    if extends != BASE_OBJECT_TYPE and extends not in known:
        return f"extends unknown model {extends!r}{_suggest(extends, sorted(known), unread)}"
    for prop_name, prop in model.schema.properties.items():
        for type_name in _type_names(prop):
            if type_name not in BUILTIN_TYPE_NAMES | {REFERENCE_TYPE} and type_name not in known:
                return (
                    f"property {prop_name!r}: unknown type {type_name!r}"
                    f"{_suggest(type_name, choices, unread)}"
                )
    return None


def _suggest(name: str, choices: list[str], unread: list[Path]) -> str:
    close = closest_name(name, choices)
    hint = f" (did you mean {close!r}?)" if close else ""
    if unread:
        hint += " (a file that could not be read may define it)"
    return hint


def _inheritance_cycles(models: dict[str, ModelPlan]) -> list[list[str]]:
    """Every cycle of ``extends``, each once, starting at its smallest name."""
    cycles = []
    done: set[str] = set()
    for start in sorted(models):
        path: list[str] = []
        name: str | None = start
        while name in models and name not in done and name not in path:
            path.append(name)
            extends = models[name].schema.extends
            name = extends if extends != BASE_OBJECT_TYPE else None
        if name in path:
            cycle = path[path.index(name) :]
            first = cycle.index(min(cycle))
            cycles.append(cycle[first:] + cycle[:first])
        done.update(path)
    return cycles


def _ancestors(model: ModelPlan, models: dict[str, ModelPlan]) -> Iterator[ModelPlan]:
    extends = model.schema.extends
    while extends != BASE_OBJECT_TYPE and extends in models:
        model = models[extends]
        yield model
        extends = model.schema.extends


def _has_all_ancestors(model: ModelPlan, models: dict[str, ModelPlan]) -> bool:
    """Whether every model that ``model`` extends, directly or not, is still planned."""
    last = model
    for last in _ancestors(model, models):
        pass
    return last.schema.extends == BASE_OBJECT_TYPE


def _bases_before_subclasses(models: dict[str, ModelPlan]) -> list[ModelPlan]:
    """Every model after its ancestors, otherwise in name order."""
    depth = {name: len(list(_ancestors(model, models))) for name, model in models.items()}
    return [models[name] for name in sorted(models, key=lambda name: (depth[name], name))]


def _fields_problem(model: ModelPlan, models: dict[str, ModelPlan]) -> str | None:
    """Names the fields of the model's own properties (its ancestors' are named already) and
    marks the inherited validators its properties reset."""
    inherited: dict[str, str] = {}
    inherited_rules: dict[str, tuple[str, ...]] = {}
    taken = custom_code_names(model.schema.custom_code)
    for ancestor in reversed(list(_ancestors(model, models))):
        inherited.update(ancestor.fields)
        taken |= custom_code_names(ancestor.schema.custom_code)
        for key, prop in ancestor.schema.properties.items():
            inherited_rules[key] = rules(prop)
    for key, name in inherited.items():
        taken.update(f"validate_{name}_{rule}" for rule in inherited_rules.get(key, ()))
    try:
        model.fields = field_names(model.schema.properties, inherited, taken)
    except FieldNameError as exc:
        return str(exc)
    resets = {}
    for key, prop in model.schema.properties.items():
        dropped = tuple(rule for rule in inherited_rules.get(key, ()) if rule not in rules(prop))
        if dropped:
            resets[key] = dropped
    model.reset_validators = resets
    return None


def _all_properties(
    model: ModelPlan, models: dict[str, ModelPlan]
) -> tuple[dict[str, PropertyData], set[str]]:
    """The properties and required keys of a model's instances, inherited ones included."""
    properties: dict[str, PropertyData] = {}
    required: set[str] = set()
    for ancestor in [*reversed(list(_ancestors(model, models))), model]:
        properties.update(ancestor.schema.properties)
        required.update(ancestor.schema.required)
    return properties, required


def model_views(models: dict[str, ModelPlan]) -> dict[str, ModelView]:
    """Each model's properties as its instances have them, with the model defining each."""
    views = {}
    for name, model in models.items():
        properties: dict[str, tuple[str, PropertyData]] = {}
        required: set[str] = set()
        for ancestor in [*reversed(list(_ancestors(model, models))), model]:
            properties.update(
                (key, (ancestor.name, prop)) for key, prop in ancestor.schema.properties.items()
            )
            required.update(ancestor.schema.required)
        views[name] = ModelView(properties, frozenset(required))
    return views


def _defaults_problem(model: ModelPlan, models: dict[str, ModelPlan]) -> str | None:
    """A default or an option that the property's own type or limits refuse, or a format that
    cannot be checked here."""
    for prop_name, prop in model.schema.properties.items():
        if prop.format == "email" and importlib.util.find_spec("email_validator") is None:
            return (
                f"property {prop_name!r}: the format 'email' needs the email-validator package, "
                "which is not installed: pip install 'velkor_models[email]'"
            )
        if prop.options and "array" not in _type_list(prop.type):
            for option in prop.options:
                problem = constraint_problem(option, prop)
                if problem:
                    return f"property {prop_name!r}: option {option!r} {problem}"
        if prop.default is None:
            continue
        problem = _value_problem(prop.default, prop, models)
        if problem:
            return f"property {prop_name!r}: default {prop.default!r} {problem}"
    return None


def _type_list(types: str | list[str]) -> list[str]:
    return [types] if isinstance(types, str) else types


def _value_problem(value: Any, prop: PropertyData, models: dict[str, ModelPlan]) -> str | None:
    """Why ``value`` is not a valid value of ``prop``, or None when it is."""
    names = [prop.type] if isinstance(prop.type, str) else prop.type
    problems = [_type_mismatch(value, name, prop.items, models) for name in names]
    if all(problems):
        return problems[0] if len(problems) == 1 else f"fits none of {names}"
    if prop.options:
        try:
            validate_options(value, options=list(prop.options))
        except ValueError:
            return f"is not one of the property's options {prop.options!r}"
    return constraint_problem(value, prop)


def _type_mismatch(
    value: Any, name: str, items: str | list[str] | None, models: dict[str, ModelPlan]
) -> str | None:
    if value is None:
        return None
    simple = {
        "string": (str, "is not a string"),
        "boolean": (bool, "is not a boolean"),
        "object": (dict, "is not an object"),
    }
    if name in simple:
        kind, problem = simple[name]
        return None if isinstance(value, kind) else problem
    if name == "integer":
        ok = isinstance(value, int) and not isinstance(value, bool)
        return None if ok else "is not an integer"
    if name == "number":
        ok = isinstance(value, (int, float)) and not isinstance(value, bool)
        return None if ok else "is not a number"
    if name in ("date", "datetime"):
        parse = date.fromisoformat if name == "date" else datetime.fromisoformat
        try:
            parse(value)
        except (TypeError, ValueError):
            return f"is not an ISO {name} text"
        return None
    if name == "any":
        return None
    if name == "array":
        if not isinstance(value, list):
            return "is not an array"
        element = PropertyData(type=items or "any")
        for index, item in enumerate(value):
            item_problem = _value_problem(item, element, models)
            if item_problem:
                return f"has item {index} {item!r} that {item_problem}"
        return None
    if name == REFERENCE_TYPE:
        ok = (
            isinstance(value, dict)
            and isinstance(value.get("id"), str)
            and set(value) <= {"id", "model"}
            and isinstance(value.get("model", ""), (str, type(None)))
        )
        return None if ok else 'is not a reference ({"id": ..., "model": ...})'
    model = models.get(name)
    if model is None or not isinstance(value, dict):
        return f"is not a {name} (an object of its properties)"
    properties, required = _all_properties(model, models)
    unknown = sorted(set(value) - set(properties))
    missing = sorted(required - set(value))
    if unknown or missing:
        which = f"unknown {unknown}" if unknown else f"missing required {missing}"
        return f"is not a {name}: {which} properties"
    for key, item in value.items():
        item_problem = _value_problem(item, properties[key], models)
        if item_problem:
            return f"is not a {name}: {key!r} {item!r} {item_problem}"
    return None


# ---- the graph ----


def _dependencies(model: ModelPlan, package: str, names: DependencyModelNames) -> set[str]:
    """The models that a model's module needs at import: its base, its types, and what its
    custom code imports from the package."""
    schema = model.schema
    needed = set() if schema.extends == BASE_OBJECT_TYPE else {schema.extends}
    for prop in schema.properties.values():
        needed.update(_type_names(prop))
    needed -= BUILTIN_TYPE_NAMES | {REFERENCE_TYPE}
    try:
        tree = ast.parse(schema.custom_code)
    except CUSTOM_CODE_ERRORS:
        return needed  # reported when the model is rendered
    by_module = {module: name for name, module in names.modules.items()}
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:  # from the package, relatively
            if node.module is not None:
                module = node.module.partition(".")[0]
                needed.update([by_module[module]] if module in by_module else [])
                continue
            for alias in node.names:  # a model through the package, or a model's module
                if alias.name in names.modules:
                    needed.add(alias.name)
                elif alias.name in by_module:
                    needed.add(by_module[alias.name])
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            if node.module == package:
                needed.update(alias.name for alias in node.names)
            elif node.module.startswith(f"{package}."):
                module = node.module[len(package) + 1 :].partition(".")[0]
                needed.update([by_module[module]] if module in by_module else [])
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.name.startswith(f"{package}."):
                    module = alias.name[len(package) + 1 :].partition(".")[0]
                    needed.update([by_module[module]] if module in by_module else [])
    return needed


# What Python's parser raises for source it cannot take: SyntaxError, RecursionError or MemoryError
# for source nested deeper than it builds, UnicodeEncodeError for a lone surrogate.
CUSTOM_CODE_ERRORS = (SyntaxError, RecursionError, MemoryError, UnicodeError)


def custom_code_problem(exc: BaseException) -> str:
    """Why the parser refused a schema's custom code, one of ``CUSTOM_CODE_ERRORS``."""
    if isinstance(exc, SyntaxError):
        where = f" (line {exc.lineno} of the custom code)" if exc.lineno is not None else ""
        why = f"{exc.msg}{where}"
    elif isinstance(exc, UnicodeError):
        why = "it holds a lone surrogate (half of a character), which is not text"
    else:
        why = "it is nested too deeply"
    return f"custom code does not parse: {why}"


def _modules(models: dict[str, ModelPlan]) -> list[ModulePlan]:
    modules = []
    for component in strongly_connected({name: m.depends for name, m in models.items()}):
        members = _bases_first([models[name] for name in component])
        if len(members) == 1:
            modules.append(ModulePlan(members[0].module, members))
        else:
            first = min(member.module for member in members)
            modules.append(ModulePlan(f"{CYCLE_MODULE_PREFIX}{first}", members))
    return modules


def _plan_preloads(modules: list[ModulePlan]) -> None:
    """Gives each module the modules deeper than CHAIN_DEPTH that it needs, leaves first.

    A module's depth is how deep its imports nest when it is imported first: one level per
    module of the longest chain below it, two through a model of a cycle (its own module, then
    the shared one). Loaded in that order, each of those modules finds every deep module it needs
    already there, so that importing any module nests at most about CHAIN_DEPTH imports, however
    long the chain. ``modules`` comes in plan order, each module after what it imports, and so
    does each list.
    """
    owner = {member.name: module for module in modules for member in module.members}
    position = {module.name: index for index, module in enumerate(modules)}
    depth: dict[str, int] = {}
    deep: dict[str, set[str]] = {}  # module -> the deep modules it needs, directly or not
    for module in modules:
        needed = {
            owner[name].name: owner[name]
            for member in module.members
            for name in member.depends
            if name in owner and owner[name] is not module
        }
        depth[module.name] = max(
            (depth[name] + (2 if other.shared else 1) for name, other in needed.items()),
            default=0,
        )
        below: set[str] = set()
        for name in needed:
            below |= deep[name]
            if depth[name] > CHAIN_DEPTH:
                below.add(name)
        deep[module.name] = below
        module.preload = sorted(below, key=position.__getitem__)  # each after what it imports


def _plan_deferred(modules: list[ModulePlan]) -> None:
    """Marks the models built on first use: those of a cycle above DEFERRED_CYCLE, and every model
    that needs one of them (built at import, it would walk them). ``modules`` comes in plan order,
    each module after what it imports."""
    deferred: set[str] = set()
    for module in modules:
        if len(module.members) > DEFERRED_CYCLE or any(
            name in deferred for member in module.members for name in member.depends
        ):
            for member in module.members:
                member.deferred = True
                deferred.add(member.name)


def _bases_first(members: list[ModelPlan]) -> list[ModelPlan]:
    """Orders the classes of one module so that each base is defined before its subclasses."""
    by_name = {m.name: m for m in members}
    ordered: list[ModelPlan] = []
    placed: set[str] = set()

    def place(member: ModelPlan) -> None:
        chain = []
        while member.name not in placed:
            chain.append(member)
            base = by_name.get(member.schema.extends)
            if base is None:
                break
            member = base
        for item in reversed(chain):
            if item.name not in placed:
                placed.add(item.name)
                ordered.append(item)

    for member in members:
        place(member)
    return ordered


def _inputs(
    module: ModulePlan,
    package: str,
    names: DependencyModelNames,
    models: dict[str, ModelPlan],
    formatter: str,
) -> str:
    """Digests everything that a module's text depends on.

    Besides the schemas: the generator and the formatter with their versions, the package, the
    modules of the models it imports, and what the classes inherit that changes their text (which
    options validators to reset).
    """
    used: set[str] = set()
    for member in module.members:
        used.update(member.depends)
        used.update(_type_names_of(member.schema))
    data: dict[str, Any] = {
        "generator": generator_version(formatter),
        "package": package,
        "module": module.name,
        "members": [
            {
                "schema": member.schema.model_dump(mode="json"),
                "fields": member.fields,
                "reset_validators": member.reset_validators,
            }
            for member in module.members
        ],
        "modules": {name: names.get_module(name) for name in sorted(used)},
        "preload": module.preload,
    }
    if module.members[0].deferred:  # the text says so; other modules keep the digest they had
        data["deferred"] = True
    return digest(data)


def _type_names_of(schema: ObjectSchema) -> Iterable[str]:
    yield schema.extends
    for prop in schema.properties.values():
        yield from _type_names(prop)


def digest(data: Any) -> str:
    text = json.dumps(data, sort_keys=True, default=str)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()
