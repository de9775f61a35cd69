import sys
import threading
from collections.abc import Callable
from typing import Any, ClassVar, TypeVar

from pydantic import BaseModel, ConfigDict

from velkor_utils.models.enums import SchemaTypes

T = TypeVar("T")

# Building a model's validation schema walks every model it reaches that is not built yet, depth
# first and inline, and pydantic's core then builds a validator nested as deep: a few dozen
# interpreter frames and a few tens of KiB of the thread's C stack per model on the way (about 20
# frames and 32 KiB in a ring of models that each hold a list of the next). A model built on first
# use (``defer_build``: a member of a large reference cycle, or a model that reaches one) may walk
# every such model of the package on that first build: more than the default recursion limit of
# 1000 allows, and more C stack than the calling thread may have. Its build runs in a thread of its
# own whose stack and recursion limit grow with the number of those models, a few times what the
# worst shape measured needs. Raising the recursion limit alone would not do: since 3.12 it no
# longer bounds the C stack, so a deep enough build would overflow it instead of raising.
FRAMES_PER_MODEL = 64
STACK_PER_MODEL = 128 << 10
BUILD_STACK = 16 << 20


class _Builds:
    """Runs the builds of models built on first use, each in a build thread of its own.

    While any of them runs, the recursion limit (one for the whole interpreter) is raised to what
    it may need; the last one to end puts it back, unless someone else changed it meanwhile. A
    build that another one starts (a nested build) runs on in the thread of the first.
    """

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._local = threading.local()
        self._running = 0
        self._previous = 0  # the limit before the first of the running builds raised it
        self._raised = 0  # the limit they set
        self.deferred = 0  # models built on first use defined so far

    def inside(self) -> bool:
        """Whether this thread is a build thread."""
        return bool(getattr(self._local, "inside", False))

    def run(self, build: Callable[[], T]) -> T:
        if self.inside():
            return build()
        outcome: list[Any] = []

        def target() -> None:
            self._local.inside = True
            try:
                outcome.append(build())
            except BaseException as exc:  # noqa: BLE001 - raised again in the calling thread
                outcome.append(exc)
            finally:
                self._end()

        with self._lock:
            models = max(self.deferred, 1)
            if not self._running:
                self._previous = sys.getrecursionlimit()
            wanted = self._previous + FRAMES_PER_MODEL * models
            if sys.getrecursionlimit() < wanted:
                sys.setrecursionlimit(wanted)
                self._raised = wanted
            self._running += 1
            thread = threading.Thread(target=target, name="velkor-models-build", daemon=True)
            try:
                stack = threading.stack_size(BUILD_STACK + STACK_PER_MODEL * models)
            except (ValueError, RuntimeError):  # this platform sets no thread's stack size
                stack = None
            try:
                thread.start()
                started = True
            except RuntimeError:  # no thread to be had: built where it was asked for, unbudgeted
                started = False
            finally:
                if stack is not None:
                    threading.stack_size(stack)
        if not started:
            self._end()
            return build()
        thread.join()
        if isinstance(outcome[0], BaseException):
            raise outcome[0]
        return outcome[0]  # type: ignore[no-any-return]

    def _end(self) -> None:
        with self._lock:
            self._running -= 1
            if not self._running and sys.getrecursionlimit() == self._raised:
                sys.setrecursionlimit(self._previous)


_builds = _Builds()


def run_build(build: Callable[[], T]) -> T:
    """Runs ``build``, a pydantic build that may walk many models built on first use (one schema
    that holds them all, say), as their own builds run: in a build thread sized to them."""
    return _builds.run(build)


def _schema_title(cls: type[Any]) -> str:
    """A generated model's title in its JSON Schema: its own ``class_title``, else its name.

    Read from the class's own namespace: a subclass does not take its base's title.
    """
    title = vars(cls).get("class_title")
    return title if isinstance(title, str) and title else cls.__name__


# What every generated model shares. A property whose key is not a Python name has a field with
# that key as its alias: models read the data's keys and the fields' names alike, and write the
# data's keys back. The generator never gives a field the name of an attribute of pydantic's
# models, so pydantic need not guard whole prefixes of names (a key "model_dump" is the field
# "model_dump_").
_CONFIG = ConfigDict(
    protected_namespaces=(),
    validate_default=True,
    validate_by_alias=True,
    validate_by_name=True,
    serialize_by_alias=True,
    model_title_generator=_schema_title,
)


class _Generated(BaseModel):
    """What the two bases share: a model built on first use (``defer_build``) builds in a build
    thread, when it is first used, when ``model_rebuild`` is called, and for its JSON Schema."""

    @classmethod
    def __pydantic_init_subclass__(cls, **kwargs: Any) -> None:
        super().__pydantic_init_subclass__(**kwargs)
        if cls.model_config.get("defer_build"):
            with _builds._lock:
                _builds.deferred += 1

    @classmethod
    def model_rebuild(
        cls,
        *,
        force: bool = False,
        raise_errors: bool = True,
        _parent_namespace_depth: int = 2,
        _types_namespace: Any = None,
    ) -> bool | None:
        if cls.__pydantic_complete__ and not force:
            return None
        rebuild = super().model_rebuild
        if not cls.model_config.get("defer_build") or _builds.inside():
            depth = _parent_namespace_depth + 1 if _parent_namespace_depth > 0 else 0
            return rebuild(
                force=force,
                raise_errors=raise_errors,
                _parent_namespace_depth=depth,
                _types_namespace=_types_namespace,
            )
        if _types_namespace is None and _parent_namespace_depth > 0:
            # The caller's namespace, which pydantic would read from the build thread's frames.
            try:
                _types_namespace = dict(sys._getframe(_parent_namespace_depth - 1).f_locals)
            except ValueError:  # fewer frames than that
                _types_namespace = {}
        namespace = _types_namespace
        return _builds.run(
            lambda: rebuild(
                force=force,
                raise_errors=raise_errors,
                _parent_namespace_depth=0,
                _types_namespace=namespace,
            )
        )

    @classmethod
    def model_json_schema(cls, *args: Any, **kwargs: Any) -> dict[str, Any]:
        generate = super().model_json_schema
        if not cls.model_config.get("defer_build"):
            return generate(*args, **kwargs)
        return _builds.run(lambda: generate(*args, **kwargs))


class Model(_Generated):
    """Base of the generated models that have an identity of their own.

    Unknown fields are refused, so that a typo in the data fails instead of vanishing, and
    assignments are validated like construction. Defaults are validated too, so that a default
    written as JSON (a date as text, a model as a mapping) becomes a value of the field's type.
    Fields are read by the data's key or by their Python name, and written by the data's key.

    Attributes:
        schema_type: The kind of schema the class was generated from; set by each generated class.
        class_fingerprint: The fingerprint of that schema; set by each generated class.
        class_title: The schema's title, the title of the class's JSON Schema; set by a generated
            class whose schema has one.
    """

    model_config = ConfigDict(extra="forbid", validate_assignment=True, **_CONFIG)

    # Declared with the types the generated classes give them, so that their assignments type-check
    # as overrides; the base's own values say "an object, of no schema".
    schema_type: ClassVar[SchemaTypes] = SchemaTypes.OBJECT
    class_fingerprint: ClassVar[str] = ""
    class_title: ClassVar[str] = ""


class TypeModel(_Generated):
    """Base of the generated value types that are embedded in other models.

    A value has no identity, so instances are frozen: they compare, and hash when their fields
    do, by value. Defaults are validated and keys are read and written, as for ``Model``.

    Attributes:
        schema_type: The kind of schema the class was generated from; set by each generated class.
        class_fingerprint: The fingerprint of that schema; set by each generated class.
        class_title: The schema's title, as for ``Model``.
    """

    model_config = ConfigDict(extra="forbid", frozen=True, **_CONFIG)

    schema_type: ClassVar[SchemaTypes] = SchemaTypes.TYPE
    class_fingerprint: ClassVar[str] = ""
    class_title: ClassVar[str] = ""


class Reference(TypeModel):
    """A reference to another object by its identifier.

    Attributes:
        id: The identifier of the referenced object.
        model: The name of the referenced object's model, when the reference does not imply it.
    """

    id: str
    model: str | None = None
