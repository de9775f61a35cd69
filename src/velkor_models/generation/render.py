"""Renders the texts of the generated package: model modules, the shared module of a cycle with
the modules that re-export from it, ``__init__.py`` and ``static_files.py``.

The forge builds each class and formats it; this module decides what the class's names are bound
to. A name that the generated text uses (a type, a base class, ``Field``, a built-in) can clash
with the class's own properties and methods, with a class of the same module, or with what the
custom code imports; such a use is renamed to an alias (``from datetime import date as _date``),
so that every property, model and import can keep the name the application gave it.
"""

from __future__ import annotations

import ast
import base64
import builtins
import contextlib
import importlib
import importlib.util
import sys
import types
from collections.abc import Collection, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from velkor_models.classes.builder.ast_generator.dependency_generator import AstDependencyGenerator
from velkor_models.classes.builder.ast_generator.helpers.build_assign_node import (
    MODEL_REFERENCE_MARK,
)
from velkor_models.classes.constants import BASE_OBJECT_TYPE
from velkor_models.classes.model import Model, TypeModel
from velkor_models.generation.fields import FieldSpec, add_class_description, add_field_arguments
from velkor_models.generation.fields import bound_names
from velkor_models.generation.formatters import RUFF
from velkor_models.generation.plan import CUSTOM_CODE_ERRORS, ModelPlan, ModulePlan, Plan, digest
from velkor_models.generation.plan import custom_code_problem, generator_version
from velkor_models.generation.read import static_files
from velkor_models.generation.write import header, seal
from velkor_models.utils.files import convert_data_to_base64
from velkor_utils.models.enums import SchemaTypes

# Width of the base64 pieces in static_files.py, so that the file stays readable.
BASE64_LINE = 76


@dataclass
class _Built:
    """One class built by the forge, before its texts are read."""

    plan: ModelPlan
    forge: object
    generated: int  # how many body statements the generator made (the custom code follows)

    @property
    def tree(self) -> ast.ClassDef:
        return self.forge._class_definition  # type: ignore[attr-defined,no-any-return]

    @property
    def collector(self) -> AstDependencyGenerator:
        return self.forge._ast_dependency_generator  # type: ignore[attr-defined,no-any-return]


@dataclass(frozen=True)
class RenderFailure:
    """Why a module could not be rendered, as the run reports it."""

    message: str


def describe(exc: BaseException) -> str:
    """An error as one line: the message alone for the errors that explain themselves."""
    if isinstance(exc, (ValueError, OSError)):
        return str(exc)
    return f"{type(exc).__name__}: {exc}"


def render_checked(
    module: ModulePlan, plan: Plan, app_root: Path, out_dir: Path
) -> dict[str, str] | RenderFailure:
    """``render_module``, with every text compiled: what cannot load is never written. A text that
    ruff formats afterwards is compiled once it has (``ruff_format``), not before too.

    Returns the failure instead of raising it, so that a worker process can hand it back.
    """
    try:
        return _compiled(render_module(module, plan, app_root), module, plan, out_dir)
    except Exception as exc:  # noqa: BLE001 - one module's failure must not stop the others
        return RenderFailure(describe(exc))


def render_share_checked(
    module: ModulePlan, plan: Plan, app_root: Path, part: int, parts: int
) -> Share | RenderFailure:
    """``render_share``, returning the failure instead of raising it (see ``render_checked``)."""
    try:
        return render_share(module, plan, app_root, part, parts)
    except Exception as exc:  # noqa: BLE001 - one module's failure must not stop the others
        return RenderFailure(describe(exc))


def join_checked(
    module: ModulePlan,
    plan: Plan,
    app_root: Path,
    out_dir: Path,
    shares: list[Share | RenderFailure],
) -> dict[str, str] | RenderFailure:
    """``render_checked`` of a module rendered in parts: the first part's failure, or the texts
    joined from the parts and compiled."""
    rendered = [share for share in shares if isinstance(share, Share)]
    for share in shares:
        if isinstance(share, RenderFailure):
            return share
    try:
        texts = join_shares(module, plan, app_root, rendered)
        return _compiled(texts, module, plan, out_dir)
    except Exception as exc:  # noqa: BLE001 - one module's failure must not stop the others
        return RenderFailure(describe(exc))


def _compiled(
    texts: dict[str, str], module: ModulePlan, plan: Plan, out_dir: Path
) -> dict[str, str]:
    """``texts`` once each compiles; a text that ruff formats afterwards is compiled then."""
    for stem, text in texts.items():
        if stem == module.name and plan.formatter == RUFF:
            continue
        compile(text, str(out_dir / f"{stem}.py"), "exec")
    return texts


class _ImportSorter:
    """isort as the forge sees it, with each distinct configuration built once.

    ``isort.code(text, **settings)`` builds a ``Config`` from the settings on every call, and a
    ``Config`` derives its patterns lazily, per instance: that is most of the time of sorting one
    short import block. Sorting with a ``Config`` built from the same settings gives the same text.

    Left to itself, a ``Config`` also counts every package found in the working directory as
    first-party, so the generated package's imports of its own modules would move to a section of
    their own when the command runs beside the package, with the same recorded inputs. The
    configurations built here look in no directory: the section depends on the settings alone.
    """

    # isort.code's own parameters, which are not settings of a Config.
    _NOT_SETTINGS = frozenset({"extension", "config", "file_path", "disregard_skip", "show_diff"})

    def __init__(self, isort: Any) -> None:
        self._isort = isort
        self._configs: dict[str, Any] = {}

    def code(self, text: str, **settings: Any) -> Any:
        if not settings or self._NOT_SETTINGS & settings.keys():
            return self._isort.code(text, **settings)
        key = repr(sorted(settings.items()))
        config = self._configs.get(key)
        if config is None:
            config = self._configs[key] = self._isort.Config(**{"src_paths": (), **settings})
        return self._isort.code(text, config=config)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._isort, name)


class _Formatter:
    """black as the forge sees it, with one ``Mode`` per distinct set of settings.

    The forge builds a new ``FileMode`` for every class it formats. black keys its internal
    caches on the mode, and a lookup with an equal but distinct mode compares the two field by
    field: several hundred comparisons per class, about a tenth of formatting it. A mode is
    immutable, so handing back the one already built for the same settings gives the same text.
    """

    def __init__(self, black: Any) -> None:
        self._black = black
        self._modes: dict[object, Any] = {}

    def FileMode(self, **settings: Any) -> Any:  # noqa: N802 - black's own name
        try:
            key = tuple(sorted((name, _frozen(value)) for name, value in settings.items()))
            mode = self._modes.get(key)
        except TypeError:  # a setting that cannot be a key: build the mode as black would
            return self._black.FileMode(**settings)
        if mode is None:
            mode = self._modes[key] = self._black.FileMode(**settings)
        return mode

    def __getattr__(self, name: str) -> Any:
        return getattr(self._black, name)


def _frozen(value: object) -> object:
    return frozenset(value) if isinstance(value, (set, frozenset)) else value


class _PrintedClass:
    """black as the forge sees it when ruff formats the package's texts afterwards: the class
    text comes back as printed."""

    # What the forge reads of black to make the mode it passes along, which stands for nothing.
    TargetVersion = types.SimpleNamespace(PY310=None)

    def __init__(self, black: Any) -> None:
        self._black = black

    def FileMode(self, **settings: Any) -> None:  # noqa: N802 - black's own name
        return None

    def format_str(self, text: str, **settings: Any) -> str:
        return text

    def __getattr__(self, name: str) -> Any:
        return getattr(self._black, name)


class _PrintedImports:
    """isort as the forge sees it when ruff sorts the package's imports afterwards: the import
    block comes back as printed."""

    def __init__(self, isort: Any) -> None:
        self._isort = isort

    def code(self, text: str, **settings: Any) -> str:
        return text

    def __getattr__(self, name: str) -> Any:
        return getattr(self._isort, name)


@contextlib.contextmanager
def formatters_cached() -> Iterator[None]:
    """Renders faster while it lasts, with the same texts: see ``_ImportSorter`` and
    ``_Formatter``."""
    with _forge_formatters(_Formatter, _ImportSorter):
        yield


@contextlib.contextmanager
def formatters_skipped() -> Iterator[None]:
    """The forge's texts as astor prints them while it lasts, for ruff to format afterwards, many
    modules at a time (``ruff_format``).

    black and isort, which the forge imports with itself, are then never used: they are loaded
    only if something else uses them (about a tenth of a second of a run otherwise)."""
    for name in ("black", "isort"):
        _load_on_use(name)
    with _forge_formatters(_PrintedClass, _PrintedImports):
        yield


def _load_on_use(name: str) -> None:
    """Makes ``import name`` give a stand-in that imports the module when one of its attributes
    is first read, and hands that on."""
    if name not in sys.modules and importlib.util.find_spec(name) is not None:
        sys.modules[name] = _OnUse(name)


class _OnUse(types.ModuleType):
    """A module not imported yet: reading an attribute imports it (it then replaces this one)."""

    def __getattr__(self, attribute: str) -> Any:
        if sys.modules.get(self.__name__) is self:
            del sys.modules[self.__name__]
        return getattr(importlib.import_module(self.__name__), attribute)


@contextlib.contextmanager
def _forge_formatters(black_type: type, isort_type: type) -> Iterator[None]:
    """Binds stand-ins for black and isort where the forge looks them up: in its module namespace,
    at every call. The module's own bindings come back afterwards."""
    from velkor_models.classes.builder.ast_generator import model_forge

    real_isort, real_black = model_forge.isort, model_forge.black  # type: ignore[attr-defined]
    # Already bound (a forked worker inherits them); by its type alone: isinstance would read
    # __class__ from black, and so load a module that loads on use.
    if type(real_black) is black_type:
        yield
        return
    model_forge.isort = isort_type(real_isort)  # type: ignore[attr-defined]
    model_forge.black = black_type(real_black)  # type: ignore[attr-defined]
    try:
        yield
    finally:
        model_forge.isort = real_isort  # type: ignore[attr-defined]
        model_forge.black = real_black  # type: ignore[attr-defined]


def render_module(module: ModulePlan, plan: Plan, app_root: Path) -> dict[str, str]:
    """Renders one module of classes; returns each file's text by module name.

    A module shared by a cycle comes with one re-exporting module per member.

    Raises:
        ValueError: The custom code does not parse, or its imports clash in a shared module.
    """
    return join_shares(module, plan, app_root, [render_share(module, plan, app_root, 0, 1)])


@dataclass(frozen=True)
class Share:
    """One of ``parts`` parts of a module, rendered on its own: the texts of its share of the
    classes (every ``parts``-th from ``part`` on), and for the first part what comes before the
    classes and after them."""

    part: int
    classes: dict[int, str]  # position in the module -> the class's text
    frame: tuple[str, str] | None


def render_share(module: ModulePlan, plan: Plan, app_root: Path, part: int, parts: int) -> Share:
    """Renders part ``part`` of ``parts`` of a module. Each part builds every class of the module
    (the names a class's text uses depend on all of them), and formats only its own share: a
    large module's classes can be formatted by several processes side by side.

    Raises:
        ValueError: as ``render_module``.
    """
    built = [_build(member, plan) for member in module.members]
    for item in built:
        _keyword_defaults(item)
        _describe_fields(item)
    trailer = _bind_names(built, plan)
    deferred = module.members[0].deferred
    if deferred:
        # Built on first use: nothing builds a class here, not even after the aliases it reads.
        trailer = [line for line in trailer if not line.endswith(".model_rebuild()")]
        for item in built:  # a name, which the printer writes without parentheses
            true = ast.Name(id="True", ctx=ast.Load())
            item.tree.keywords.append(ast.keyword(arg="defer_build", value=true))
    first = built[0].collector
    for other in built[1:]:
        first.absorb(other.collector)
    for member in module.members:
        first.add_ignore_type_name(member.name)
    _check_custom_imports(built, module)

    classes = {
        position: "\n\n" + built[position].forge.model_source  # type: ignore[attr-defined]
        for position in range(part, len(built), parts)
    }
    if part:
        return Share(part, classes, None)
    if module.shared and not deferred:
        trailer.extend(f"{name}.model_rebuild()" for name in _rebuild_order(module.members))
        trailer = list(dict.fromkeys(trailer))
    after = "\n\n" + "".join(f"{line}\n" for line in trailer) if trailer else ""
    # The classes' trees are what their text prints; the trailer only names the module's classes.
    first.drop_unused(set().union(*(_used_names(item.tree) for item in built)))
    sources = ", ".join(_origin(member, app_root) for member in module.members)
    before = "".join(
        [
            header(f"from {sources}", module.inputs),
            "from __future__ import annotations\n\n",
            _preload(module.preload),
            built[0].forge.dependencies_source,  # type: ignore[attr-defined]
        ]
    )
    return Share(part, classes, (before, after))


def join_shares(
    module: ModulePlan, plan: Plan, app_root: Path, shares: list[Share]
) -> dict[str, str]:
    """The texts of a module from all of its parts (see ``render_share``)."""
    classes: dict[int, str] = {}
    frame = None
    for share in shares:
        classes.update(share.classes)
        frame = frame or share.frame
    assert frame is not None and len(classes) == len(module.members), "a part is missing"
    before, after = frame
    body = "".join(classes[position] for position in range(len(module.members)))
    texts = {module.name: seal(before + body + after)}
    if module.shared:
        for member in module.members:
            texts[member.module] = seal(_render_reexport(member, module, plan, app_root))
    return texts


def _preload(modules: list[str]) -> str:
    """The statements that import the deep modules a module needs, leaves first; see
    ``plan._plan_preloads``. They bind nothing that stays: a module's name may be any name that
    the module's own text uses."""
    if not modules:
        return ""
    names = "".join(f"    {name},\n" for name in modules)
    return (
        "# Far down a long chain of models: the modules it needs that are as far down are imported\n"
        "# first, one after another from the end of the chain, so that imports never nest deeply.\n"
        f"from . import (\n{names})\n"
        f"del (\n{names})\n"
        "\n"
    )


def _used_names(tree: ast.AST) -> set[str]:
    """The names that a class reads, in annotations written as text too."""
    used: set[str] = set()
    for node in ast.walk(tree):
        kind = type(node)
        if kind is ast.Name:
            if type(node.ctx) is not ast.Store:  # type: ignore[attr-defined]
                used.add(node.id)  # type: ignore[attr-defined]
            continue
        if kind is ast.arg or kind is ast.AnnAssign:
            annotation = node.annotation  # type: ignore[attr-defined]
        elif kind is ast.FunctionDef or kind is ast.AsyncFunctionDef:
            annotation = node.returns  # type: ignore[attr-defined]
        else:
            continue
        if isinstance(annotation, ast.Constant) and isinstance(annotation.value, str):
            with contextlib.suppress(SyntaxError):
                used.update(_used_names(ast.parse(annotation.value, mode="eval")))
    return used


def _rebuild_order(members: list[ModelPlan]) -> list[str]:
    """Orders the rebuilds of a cycle's classes so that each comes after the ones it refers to.

    Rebuilding a class builds every class it reaches that is not yet complete into its schema; a
    class whose references are complete already costs only its own fields. A depth-first
    post-order gets each class's references done first wherever the cycle allows, which keeps the
    module's import time linear in its classes instead of quadratic.
    """
    names = {member.name: member for member in members}
    order: list[str] = []
    seen: set[str] = set()
    for root in reversed(members):
        if root.name in seen:
            continue
        seen.add(root.name)
        stack = [(root.name, iter(sorted(names[root.name].depends & names.keys())))]
        while stack:
            name, edges = stack[-1]
            for target in edges:
                if target not in seen:
                    seen.add(target)
                    stack.append((target, iter(sorted(names[target].depends & names.keys()))))
                    break
            else:
                stack.pop()
                order.append(name)
    return order


def _origin(member: ModelPlan, app_root: Path) -> str:
    try:
        return member.source.relative_to(app_root).as_posix()
    except ValueError:
        return member.source.as_posix()


def _build(member: ModelPlan, plan: Plan) -> _Built:
    # Imported here: the forge loads black and isort, which a run with nothing to render never
    # needs.
    from velkor_models.classes.builder.ast_generator.model_forge import AstModelForge

    schema = member.schema
    schema_type = SchemaTypes[schema.schema_type]
    base_class = TypeModel if schema_type is SchemaTypes.TYPE else Model
    forge = AstModelForge(
        models_module_name=plan.package, base_class=base_class, model_names=plan.names
    )
    forge.register_class(schema.name, schema.extends)
    forge.add_class_data(schema_type, member.fingerprint)
    # The forge knows each property by its field's Python name; the data's key is the alias.
    for key, prop in schema.properties.items():
        forge.add_class_property(member.fields[key], prop, is_required=key in schema.required)
    for key, prop in schema.properties.items():
        if key in member.reset_validators:
            prop = prop.model_copy()
            prop._resets_inherited_rules = member.reset_validators[key]
        forge.add_properties_validators(member.fields[key], prop)
    generated = len(forge._class_definition.body)
    try:
        forge.add_class_custom_code(schema.custom_code)
    except CUSTOM_CODE_ERRORS as exc:
        raise ValueError(custom_code_problem(exc)) from exc
    return _Built(member, forge, generated)


def _describe_fields(item: _Built) -> None:
    """Adds what the schema says of each field beyond its type, and of the class."""
    schema = item.plan.schema
    entries = [FieldSpec(key, item.plan.fields[key], prop) for key, prop in schema.properties.items()]
    add_field_arguments(item.tree.body[: item.generated], entries, item.collector)
    item.generated += add_class_description(item.tree, schema.title, schema.description)


def _keyword_defaults(item: _Built) -> None:
    """Passes a field's default to ``Field`` by keyword: ``Field(default=None, union_mode=...)``.

    The same call as with the default first, but type checkers that read pydantic's ``Field``
    as a field specifier only take a default given by its name.
    """
    if ("pydantic", "Field") not in item.collector.generated_targets("Field"):
        return
    for statement in item.tree.body[: item.generated]:
        call = statement.value if isinstance(statement, ast.AnnAssign) else None
        if (
            isinstance(call, ast.Call)
            and isinstance(call.func, ast.Name)
            and call.func.id == "Field"
            and len(call.args) == 1
            and not any(keyword.arg == "default" for keyword in call.keywords)
        ):
            call.keywords.insert(0, ast.keyword(arg="default", value=call.args.pop()))


# ---- names ----


def _bound_in_class(item: _Built) -> set[str]:
    """The names the class body binds: properties, validator methods, the custom code's own."""
    return bound_names(item.tree.body)


def _generated_uses(item: _Built) -> Iterator[ast.Name]:
    """Every name that the generated part of the class reads from the module or the built-ins.

    The custom code is left as written; names local to a validator method are not module names.
    """
    for node in [*item.tree.bases, *item.tree.body[: item.generated]]:
        yield from _module_names(node, set())


def _module_names(node: ast.AST, local: set[str]) -> Iterator[ast.Name]:
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
        for decorator in node.decorator_list:
            yield from _module_names(decorator, local)
        arguments = node.args
        every = [*arguments.posonlyargs, *arguments.args, *arguments.kwonlyargs]
        every += [a for a in (arguments.vararg, arguments.kwarg) if a is not None]
        for argument in every:
            if argument.annotation is not None:
                yield from _module_names(argument.annotation, local)
        for default in [*arguments.defaults, *(d for d in arguments.kw_defaults if d)]:
            yield from _module_names(default, local)
        if node.returns is not None:
            yield from _module_names(node.returns, local)
        inner = {a.arg for a in every}
        inner |= {
            n.id
            for statement in node.body
            for n in ast.walk(statement)
            if isinstance(n, ast.Name) and isinstance(n.ctx, ast.Store)
        }
        for statement in node.body:
            yield from _module_names(statement, inner)
        return
    if isinstance(node, ast.Name):
        if isinstance(node.ctx, ast.Load) and node.id not in local:
            yield node
        return
    for child in ast.iter_child_nodes(node):
        yield from _module_names(child, local)


# What a name of the generated text stands for: ("class", name) for a class of the same module,
# ("import", module, name) for an imported object or model, ("builtins", name) for a built-in.
_Meaning = tuple[str, ...]


def _meaning(node: ast.Name, item: _Built, classes: set[str], plan: Plan) -> _Meaning | None:
    name = node.id
    is_model = getattr(node, MODEL_REFERENCE_MARK, False) or (
        node in item.tree.bases and item.plan.schema.extends != BASE_OBJECT_TYPE
    )
    model_module = f".{plan.names.get_module(name)}"
    if is_model:
        if name in classes:
            return ("class", name)
        return ("import", model_module, name)
    targets = {t for t in item.collector.generated_targets(name) if t[0] != model_module}
    if len(targets) == 1:
        module, imported = targets.pop()
        return ("import", module, imported)
    if hasattr(builtins, name):
        return ("builtins", name)
    return None  # not the generator's: left alone


def _code_meaning(targets: set[tuple[str | None, str]]) -> _Meaning:
    """What a name that the custom code imports stands for.

    A from-import of the very object that the generated text imports under that name has that
    meaning, so that the two share one import; anything else is the custom code's own.
    """
    if len(targets) == 1:
        module, name = next(iter(targets))
        if module is not None:
            return ("import", module, name)
    return ("code", *sorted(map(str, targets)))


def _bind_names(built: list[_Built], plan: Plan) -> list[str]:
    """Gives every name that the generated text uses one meaning in its scope.

    The module's classes and the custom code's imports keep their names; a generated use of a
    name that one of them (or the class body) binds to something else is renamed to an alias,
    bound by an aliased import or, for a class of the module, by an assignment after the classes.
    Returns those assignments, with the rebuild of each class that uses one (it was built before
    the alias existed).
    """
    classes = {item.plan.name for item in built}
    owner: dict[str, _Meaning] = {name: ("class", name) for name in classes}
    for item in built:
        for name, targets in sorted(item.collector.code_bound_names().items()):
            if name not in classes:  # a member imported from its own cycle is dropped
                owner.setdefault(name, _code_meaning(targets))
    taken = set(owner) | set(vars(builtins))
    uses: list[tuple[_Built, ast.Name, _Meaning]] = []
    # Walked once per class: renaming a use below never touches what the class body binds.
    bound = {id(item): _bound_in_class(item) for item in built}
    for item in built:
        taken |= bound[id(item)] | {b[0] for b in item.collector.generated_bindings()}
        for node in _generated_uses(item):
            taken.add(node.id)
            meaning = _meaning(node, item, classes, plan)
            if meaning is not None:
                uses.append((item, node, meaning))

    aliases: dict[_Meaning, str] = {}
    plain: set[_Meaning] = set()
    trailer: list[str] = []
    rebuilt: list[str] = []
    for item, node, meaning in uses:
        name = node.id
        # A base is read in the module's scope, before the class body binds anything.
        hidden = name in bound[id(item)] and node not in item.tree.bases
        if hidden or owner.setdefault(name, meaning) != meaning:
            if meaning not in aliases:
                alias = f"_{name}"
                while alias in taken:
                    alias += "_"
                taken.add(alias)
                aliases[meaning] = alias
            node.id = aliases[meaning]
            if meaning[0] == "class":
                rebuilt.append(item.plan.name)
        else:
            plain.add(meaning)

    for meaning, alias in aliases.items():
        if meaning[0] == "class":
            trailer.append(f"{alias} = {meaning[1]}")
        elif meaning[0] == "builtins":
            built[0].collector.add_aliased_import("builtins", meaning[1], alias)
    for item in built:
        # Every import the generated text makes, used or not, binds its name only where that
        # name is its own in the module.
        for name, module, imported in sorted(item.collector.generated_bindings()):
            meaning = ("import", module, imported)
            keep = owner.setdefault(name, meaning) == meaning
            item.collector.rebind(module, imported, aliases.get(meaning), keep=keep)
    return trailer + [f"{name}.model_rebuild()" for name in dict.fromkeys(rebuilt)]


def _check_custom_imports(built: list[_Built], module: ModulePlan) -> None:
    """Refuses a shared module whose members' custom code binds one name to different things."""
    if not module.shared:
        return
    seen: dict[str, tuple[set[tuple[str | None, str]], str]] = {}
    members = {member.name for member in module.members}
    for item in built:
        for name, targets in item.collector.code_bound_names().items():
            if name in members:
                continue
            if name in seen and seen[name][0] != targets:
                raise ValueError(
                    f"the custom code of {seen[name][1]} and of {item.plan.name} imports "
                    f"different things as {name!r}; they share the module {module.name} because "
                    "they refer to each other in a cycle"
                )
            seen.setdefault(name, (targets, item.plan.name))


# ---- the other files ----


def _render_reexport(member: ModelPlan, module: ModulePlan, plan: Plan, app_root: Path) -> str:
    inputs = reexport_inputs(member, module, plan)
    if member.deferred:  # a large cycle: naming every other member in each member's module would
        # make the package's text grow with the square of the cycle
        doc = f"{member.name}, defined in {module.name} with the other models of its cycle."
    else:
        others = ", ".join(m.name for m in module.members if m is not member)
        doc = f"{member.name}, defined in {module.name} with the models of its cycle: {others}."
    return (
        header(f"from {_origin(member, app_root)}", inputs)
        + f"{docstring(doc)}\n"
        + "\n"
        + f"from .{module.name} import {member.name}\n"
        + "\n"
        + f"__all__ = [{member.name!r}]\n"
    )


def docstring(text: str) -> str:
    """A triple-quoted literal of ``text`` that reads as ``text``, whatever it holds."""
    escaped = "".join(
        "\\" + char if char in '\\"' else char if char.isprintable() or char == "\n"
        else ascii(char)[1:-1]
        for char in text
    )
    return f'"""{escaped}"""'


def reexport_inputs(member: ModelPlan, module: ModulePlan, plan: Plan) -> str:
    """The inputs digest that a member's re-exporting module records."""
    return digest(
        {
            "generator": generator_version(),
            "package": plan.package,
            "module": module.name,
            "name": member.name,
        }
    )


def render_init(modules: dict[str, str], deferred: Collection[str] = ()) -> str:
    """The package's ``__init__.py``: every model by class name, each loaded on first access.

    A model of ``deferred`` (built on first use) is built when it is first asked for here, so that
    it can be the type of a field of the application's own models: pydantic would otherwise build
    it inline with them, on the caller's stack and under the default recursion limit.

    Type checkers read the imports under ``TYPE_CHECKING`` and see each model's class; at run time
    a model's module is imported only when the model is first asked for.

    Importing a submodule binds its name in the package, and a model may have any name: so the
    package's own names are all dunders, which no model or module may take (the plan refuses
    them), and nothing here reads another name of the package, a built-in included: not at run
    time, and not in an annotation, where a type checker sees the submodules too (a module
    ``str.py`` is what ``str`` means here). There is no ``from __future__ import annotations``
    either: it would bind ``annotations``.
    """
    ordered = sorted(modules.items())
    entries = "".join(f"    {name!r}: {module!r},\n" for name, module in ordered)
    typed = "".join(f"    from .{module} import {name} as {name}\n" for name, module in ordered)
    names = "".join(f"    {name!r},\n" for name, _ in ordered)
    built = sorted(set(deferred) & modules.keys())
    build_listed = ""
    build = ""
    if built:
        listed = "".join(f"    {name!r},\n" for name in built)
        build_listed = (
            "# Models built on first use (a large reference cycle, or what needs one): asked for\n"
            "# here, each is built before it is handed out.\n"
            f"__deferred__ = {{\n{listed}}}\n"
            "\n"
        )
        build = "    if name in __deferred__:\n        found.model_rebuild()\n"
    return (
        header("for the whole package")
        + '"""The application\'s models: import them from here or from their modules."""\n'
        + "\n"
        + "import builtins as __builtins_module__\n"
        + "import importlib as __importlib__\n"
        + "import typing as __typing__\n"
        + "\n"
        + ("if __typing__.TYPE_CHECKING:\n" + typed + "\n" if typed else "")
        + "__all__ = [\n"
        + names
        + "]\n"
        + "\n"
        + "# Model class name -> module of this package that defines it; loaded on first access.\n"
        + "__models__ = {\n"
        + entries
        + "}\n"
        + "\n"
        + build_listed
        + "\n"
        + "# Dunder names and locals only: importing a submodule binds its name in this module.\n"
        + 'def __getattr__(name: "__builtins_module__.str") -> "__typing__.Any":\n'
        + "    module = __models__.get(name)\n"
        + "    if module is None:\n"
        + "        raise __builtins_module__.AttributeError(\n"
        + '            f"module {__name__!r} has no attribute {name!r}", name=name\n'
        + "        )\n"
        + '    loaded = __importlib__.import_module(f"{__name__}.{module}")\n'
        + (
            "    found = __builtins_module__.getattr(loaded, name)\n" + build + "    return found\n"
            if build
            else "    return __builtins_module__.getattr(loaded, name)\n"
        )
        + "\n"
        + "\n"
        + 'def __dir__() -> "__builtins_module__.list[__builtins_module__.str]":\n'
        + "    return __builtins_module__.sorted({*__builtins_module__.globals(), *__models__})\n"
    )


def _static_base64(data: bytes) -> bytes:
    """Base64 of a static file's exact bytes.

    ``convert_data_to_base64`` passes data that already reads as canonical base64 through
    unchanged, which suits callers that may hold encoded data. A file read from disk is always
    raw: one whose bytes happen to be canonical base64 (a text file holding "abcd") must still
    be encoded, or decoding the package's copy would not give the file back.
    """
    encoded = convert_data_to_base64(data)
    if encoded == data:
        encoded = base64.b64encode(data)
    return encoded


def render_static(app_root: Path) -> str:
    """``static_files.py``: the application's static files as base64, by file name."""
    entries = []
    # The files the reading accepted: a link that leaves the application is reported there.
    for path in static_files(app_root)[0]:
        encoded = _static_base64(path.read_bytes()).decode("ascii")
        pieces = [encoded[i : i + BASE64_LINE] for i in range(0, len(encoded), BASE64_LINE)] or [""]
        lines = "".join(f'        b"{piece}"\n' for piece in pieces)
        entries.append(f"    {path.name!r}: (\n{lines}    ),\n")
    return (
        header("from static/")
        + '"""The application\'s static files, by file name, as base64 bytes."""\n'
        + "\n"
        + "import base64\n"
        + "\n"
        + "STATIC_FILES: dict[str, bytes] = {\n"
        + "".join(entries)
        + "}\n"
        + "\n"
        + "\n"
        + "def read_static_file(name: str) -> bytes:\n"
        + '    """Returns the contents of the static file ``name``; KeyError when there is none."""\n'
        + "    return base64.b64decode(STATIC_FILES[name])\n"
    )
