// velkor_models._vkrt_probe: a test-only module whose functions, classes and generators exercise
// the runtime layer's call conventions, result tests, class building and generator protocol.
// Method prefixes: c_ for C, forge_ for Forge.
#include "vkrt/vkrt.hpp"

#include <stdexcept>

namespace {
using namespace vkrt::literals;
using vkrt::Ref;

// Forward declarations let the constexpr specs below name each body before it is defined.
// Generator bodies are never stored directly: each spec wraps one in vkrt::generator_body<&fn>.
Ref echo(vkrt::Call& call);
Ref identity(vkrt::Call& call);
Ref stray_cpp_exception(vkrt::Call& call);
Ref build_class(vkrt::Call& call);
Ref c_text(vkrt::Call& call);
Ref c_cached(vkrt::Call& call);
Ref forge_init(vkrt::Call& call);
vkrt::Coro simple(vkrt::Frame& g);
vkrt::Coro each(vkrt::Frame& g);
vkrt::Coro delegating(vkrt::Frame& g);
vkrt::Coro catching(vkrt::Frame& g);
vkrt::Coro raises_stop(vkrt::Frame& g);
vkrt::Coro introspect(vkrt::Frame& g);
vkrt::Coro gen_stray(vkrt::Frame& g);
vkrt::Coro c_gen(vkrt::Frame& g);

// cached_property is looked up as a module global when a class is built, so it is imported.
constexpr vkrt::ImportStep kImports[] = {
    {"functools", "cached_property"},
};

// ---- functions ----

constexpr vkrt::Param kG[] = {
    {.name = "a"},
    {.name = "b"},
    {.name = "c"},
    {.name = "d"},
    {.name = "e", .default_none = true},
};
// Four required positionals, then e, which takes None when left out. echo returns every declared
// parameter in order, so g(1, 2, 3, 4) gives (1, 2, 3, 4, None).
constexpr vkrt::FuncSpec kGSpec{.name = "g", .qualname = "g", .params = kG, .body = echo};

constexpr vkrt::Param kOne[] = {{.name = "a"}};
constexpr vkrt::FuncSpec kOneSpec{
    .name = "onearg", .qualname = "onearg", .params = kOne, .body = echo};
// No params, so echo's n is 0 and noargs() returns an empty tuple.
constexpr vkrt::FuncSpec kNoArgs{.name = "noargs", .qualname = "noargs", .body = echo};

// k is keyword-only with no default, so it must be passed by name. Traced through echo, opts(1,
// k=2) gives (1, None, 2, None), in the declared order.
constexpr vkrt::Param kOpts[] = {
    {.name = "a"},
    {.name = "b", .default_none = true},
    {.name = "k", .kwonly = true},
    {.name = "z", .kwonly = true, .default_none = true},
};
constexpr vkrt::FuncSpec kOptsSpec{
    .name = "opts", .qualname = "opts", .params = kOpts, .body = echo, .line = 12};

// s and o carry the Str check and l the List check. o may also be left out and then defaults to
// None.
constexpr vkrt::Param kTyped[] = {
    {.name = "s", .annotation = "str", .check = vkrt::Check::Str},
    {.name = "l", .annotation = "list[Any]", .check = vkrt::Check::List},
    {.name = "o", .annotation = "str", .check = vkrt::Check::Str, .default_none = true},
};
constexpr const char* typed_doc = R"(Tests argument types.

    Indented lines stay as written.
    )";
constexpr vkrt::FuncSpec kTypedSpec{.name = "typed",
                                    .qualname = "typed",
                                    .doc = typed_doc,
                                    .params = kTyped,
                                    .returns = "Any",
                                    .body = echo};

constexpr vkrt::Param kRet[] = {{.name = "value"}};
// identity hands back the caller's value unchanged, so the Result::Str test here, and
// Result::Bytes in ret_bytes below, is the only thing that decides what comes back.
constexpr vkrt::FuncSpec kRetStr{.name = "ret_str",
                                 .qualname = "ret_str",
                                 .params = kRet,
                                 .returns = "str",
                                 .result = vkrt::Result::Str,
                                 .body = identity};
constexpr vkrt::FuncSpec kRetBytes{.name = "ret_bytes",
                                   .qualname = "ret_bytes",
                                   .params = kRet,
                                   .returns = "bytes",
                                   .result = vkrt::Result::Bytes,
                                   .body = identity};
// The body throws a std::runtime_error rather than vkrt::PyErrorSet, so calling this shows what
// the call wrapper does with a C++ exception that carries no Python error.
constexpr vkrt::FuncSpec kStray{
    .name = "stray_cpp_exception", .qualname = "stray_cpp_exception", .body = stray_cpp_exception};

constexpr vkrt::Param kBases[] = {{.name = "bases"}};
// The single argument goes through PySequence_Tuple in build_class, so any sequence of bases
// works, a list included.
constexpr vkrt::FuncSpec kBuildClass{
    .name = "build_class", .qualname = "build_class", .params = kBases, .body = build_class};

// ---- generators ----

constexpr vkrt::Param kCount[] = {{.name = "count"}};
// generator = true together with generator_body<&simple> makes calling simple(n) create a
// generator object instead of running the body at once.
constexpr vkrt::FuncSpec kSimple{.name = "simple",
                                 .qualname = "simple",
                                 .params = kCount,
                                 .body = vkrt::generator_body<&simple>,
                                 .generator = true,
                                 .line = 30};

constexpr vkrt::Param kItems[] = {
    {.name = "items", .annotation = "list", .check = vkrt::Check::List}};
constexpr vkrt::FuncSpec kEach{.name = "each",
                               .qualname = "each",
                               .params = kItems,
                               .returns = "Iterator[Any]",
                               .body = vkrt::generator_body<&each>,
                               .generator = true};

constexpr vkrt::Param kInner[] = {{.name = "inner"}};
// The one argument is the iterator or generator that delegating passes to vkrt::from.
constexpr vkrt::FuncSpec kDelegating{.name = "delegating",
                                     .qualname = "delegating",
                                     .params = kInner,
                                     .body = vkrt::generator_body<&delegating>,
                                     .generator = true};

constexpr vkrt::Param kExcType[] = {{.name = "exc_type"}};
// exc_type is what the body hands to clear_if for an error raised at its yield.
constexpr vkrt::FuncSpec kCatching{.name = "catching",
                                   .qualname = "catching",
                                   .params = kExcType,
                                   .body = vkrt::generator_body<&catching>,
                                   .generator = true};

constexpr vkrt::FuncSpec kRaisesStop{.name = "raises_stop",
                                     .qualname = "raises_stop",
                                     .body = vkrt::generator_body<&raises_stop>,
                                     .generator = true};
// Takes no parameters: the body reads gi_running from its own frame object.
constexpr vkrt::FuncSpec kIntrospect{.name = "introspect",
                                     .qualname = "introspect",
                                     .body = vkrt::generator_body<&introspect>,
                                     .generator = true};
constexpr vkrt::FuncSpec kGenStray{.name = "gen_stray",
                                   .qualname = "gen_stray",
                                   .body = vkrt::generator_body<&gen_stray>,
                                   .generator = true};

// ---- C ----

constexpr const char* c_doc = "A probe class.";
// Shared by only_self, text, cached and gen, the members whose only parameter is the instance.
constexpr vkrt::Param kSelf[] = {{.name = "self"}};
constexpr vkrt::Param kCF[] = {{.name = "self"}, {.name = "a"}, {.name = "b"}};
constexpr vkrt::Param kCH[] = {
    {.name = "self"}, {.name = "a"}, {.name = "b"}, {.name = "k", .kwonly = true}};
// x is annotated but has no check, so any object binds to it. The quoted "'Any'" return below is
// kept as a string annotation.
constexpr vkrt::Param kCMethod[] = {
    {.name = "self"},
    {.name = "x", .annotation = "int"},
    {.name = "y", .default_none = true},
};
constexpr vkrt::Param kCSmeth[] = {{.name = "a"}, {.name = "b", .default_none = true}};
constexpr const char* c_text_doc = "The value, which must be text.";
constexpr const char* c_cached_doc = "A fresh list, made once per instance.";

constexpr vkrt::FuncSpec kCFSpec{.name = "f", .qualname = "C.f", .params = kCF, .body = echo};
constexpr vkrt::FuncSpec kCHSpec{.name = "h", .qualname = "C.h", .params = kCH, .body = echo};
constexpr vkrt::FuncSpec kCMethodSpec{
    .name = "method", .qualname = "C.method", .params = kCMethod, .returns = "'Any'", .body = echo};
constexpr vkrt::FuncSpec kCOnlySelf{
    .name = "only_self", .qualname = "C.only_self", .params = kSelf, .body = echo};
// A StaticMethod gets no instance, so kCSmeth starts at a rather than at self.
constexpr vkrt::FuncSpec kCSmethSpec{
    .name = "smeth", .qualname = "C.smeth", .params = kCSmeth, .body = echo};
// A Property whose getter c_text reads self.value. Result::Str then tests what that read returns.
constexpr vkrt::FuncSpec kCText{.name = "text",
                                .qualname = "C.text",
                                .doc = c_text_doc,
                                .params = kSelf,
                                .returns = "str",
                                .result = vkrt::Result::Str,
                                .body = c_text};
// c_cached builds a new empty list every time it runs. A test can therefore tell whether the
// cached_property stored the first result by comparing the identity of two reads.
constexpr vkrt::FuncSpec kCCached{.name = "cached",
                                  .qualname = "C.cached",
                                  .doc = c_cached_doc,
                                  .params = kSelf,
                                  .returns = "list",
                                  .body = c_cached};
constexpr vkrt::FuncSpec kCGen{.name = "gen",
                               .qualname = "C.gen",
                               .params = kSelf,
                               .body = vkrt::generator_body<&c_gen>,
                               .generator = true};

// label exists only as an annotation plus a MemberKind::None member, with no value or method
// attached.
constexpr vkrt::Annotation kCAnnotations[] = {{"label", "str | None"}};
constexpr vkrt::Member kCMembers[] = {
    {"label", vkrt::MemberKind::None},
    {"f", vkrt::MemberKind::Method, &kCFSpec},
    {"h", vkrt::MemberKind::Method, &kCHSpec},
    {"method", vkrt::MemberKind::Method, &kCMethodSpec},
    {"only_self", vkrt::MemberKind::Method, &kCOnlySelf},
    {"smeth", vkrt::MemberKind::StaticMethod, &kCSmethSpec},
    {"text", vkrt::MemberKind::Property, &kCText},
    {"cached", vkrt::MemberKind::CachedProperty, &kCCached},
    {"gen", vkrt::MemberKind::Method, &kCGen},
};
// C gets the doc string, the annotation table and the member table. Its bases come from the tuple
// that exec_module passes to define_class.
constexpr vkrt::ClassSpec kC{
    .name = "C", .qualname = "C", .doc = c_doc, .annotations = kCAnnotations, .members = kCMembers};

// ---- Forge ----

constexpr vkrt::Param kForgeInit[] = {
    {.name = "self"},
    {.name = "name", .annotation = "str", .check = vkrt::Check::Str},
    {.name = "flag", .kwonly = true},
};
// property_config has only an annotation and no check, so any object is accepted there.
// is_required must be passed by keyword.
constexpr vkrt::Param kForgeAdd[] = {
    {.name = "self"},
    {.name = "property_name", .annotation = "str", .check = vkrt::Check::Str},
    {.name = "property_config", .annotation = "PropertyData"},
    {.name = "is_required", .annotation = "bool", .kwonly = true},
};
constexpr vkrt::Param kForgeRegister[] = {
    {.name = "self"},
    {.name = "class_name", .annotation = "str", .check = vkrt::Check::Str},
    {.name = "extend_type", .annotation = "str", .check = vkrt::Check::Str},
};
constexpr vkrt::FuncSpec kForgeInitSpec{.name = "__init__",
                                        .qualname = "Forge.__init__",
                                        .params = kForgeInit,
                                        .returns = "None",
                                        .body = forge_init};
constexpr vkrt::FuncSpec kForgeAddSpec{.name = "add_class_property",
                                       .qualname = "Forge.add_class_property",
                                       .params = kForgeAdd,
                                       .returns = "None",
                                       .body = echo};
constexpr vkrt::FuncSpec kForgeRegisterSpec{.name = "register_class",
                                            .qualname = "Forge.register_class",
                                            .params = kForgeRegister,
                                            .returns = "None",
                                            .body = echo};
// Only __init__ has a body of its own, forge_init. The other two methods use echo.
constexpr vkrt::Member kForgeMembers[] = {
    {"__init__", vkrt::MemberKind::Method, &kForgeInitSpec},
    {"add_class_property", vkrt::MemberKind::Method, &kForgeAddSpec},
    {"register_class", vkrt::MemberKind::Method, &kForgeRegisterSpec},
};
constexpr vkrt::ClassSpec kForge{.name = "Forge", .qualname = "Forge", .members = kForgeMembers};

// ---- Dyn, the class build_class() makes on the bases it is given ----

constexpr vkrt::Annotation kDynAnnotations[] = {{"field", "int | None"}, {"other", "'X'"}};
// Reuses C's specs, so Dyn.method and Dyn.cached keep the qualnames C.only_self and C.cached.
constexpr vkrt::Member kDynMembers[] = {
    {"field", vkrt::MemberKind::None},
    {"method", vkrt::MemberKind::Method, &kCOnlySelf},
    {"cached", vkrt::MemberKind::CachedProperty, &kCCached},
};
constexpr vkrt::ClassSpec kDyn{.name = "Dyn",
                               .qualname = "Dyn",
                               .doc = "Built at call time.",
                               .annotations = kDynAnnotations,
                               .members = kDynMembers};

// The import runs first because C's CachedProperty member needs cached_property to be present as a
// module global when define_class(kC) runs. Dyn is not defined here: build_class creates it at
// call time.
void exec_module(vkrt::Module& m) {
    m.import(kImports);
    m.def(kGSpec);
    m.def(kOneSpec);
    m.def(kNoArgs);
    m.def(kOptsSpec);
    m.def(kTypedSpec);
    m.def(kRetStr);
    m.def(kRetBytes);
    m.def(kStray);
    m.def(kBuildClass);
    m.def(kSimple);
    m.def(kEach);
    m.def(kDelegating);
    m.def(kCatching);
    m.def(kRaisesStop);
    m.def(kIntrospect);
    m.def(kGenStray);
    // Both classes are given an empty bases tuple.
    vkrt::define_class(m, kC, vkrt::tuple_of());
    vkrt::define_class(m, kForge, vkrt::tuple_of());
}

// Returns its bound arguments as a tuple, so tests can see how binding placed them.
Ref echo(vkrt::Call& call) {
    // n is the number of declared parameters, not the number of arguments passed, so parameters
    // that took their None default still show up in the tuple.
    const auto n = call.func()->decl->params.size();
    Ref out = vkrt::check(PyTuple_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
        // call[i] is only lent, while tuple_init takes over a reference, so the slot gets a new
        // one through Py_NewRef.
        vkrt::tuple_init(out.get(), static_cast<Py_ssize_t>(i), Py_NewRef(call[i]));
    }
    return out;
}

Ref identity(vkrt::Call& call) {
    // call[0] is borrowed, and the returned Ref must own its object, so a reference is taken.
    return Ref::borrow(call[0]);
}

Ref stray_cpp_exception(vkrt::Call&) {
    throw std::runtime_error("boom");
}

// Runs the class statement of Dyn now, on caller-chosen bases, in this module's namespace.
Ref build_class(vkrt::Call& call) {
    // func()->module is passed to PyImport_Import to get the module object. Building on that
    // module means Dyn is made in this module's namespace, where its cached_property global can be
    // found.
    Ref module = vkrt::check(PyImport_Import(call.func()->module));
    vkrt::Module m(module.get());
    return vkrt::define_class(m, kDyn, vkrt::check(PySequence_Tuple(call[0])));
}

Ref c_text(vkrt::Call& call) {
    // The interned "value" str is made once per process; the read itself goes through
    // PyObject_GetAttr.
    return vkrt::getattr(call[0], "value"_n);
}

Ref c_cached(vkrt::Call&) {
    return vkrt::check(PyList_New(0));
}

Ref forge_init(vkrt::Call& call) {
    // Stores the bound name and flag on the instance as attributes. __init__ must return None,
    // hence the new reference to Py_None below.
    vkrt::setattr(call[0], "name"_n, call[1]);
    vkrt::setattr(call[0], "flag"_n, call[2]);
    return Ref::borrow(Py_None);
}

// for i in range(count): yield i
vkrt::Coro simple(vkrt::Frame& g) {
    // PyLong_AsSsize_t returns -1 both as a real value and on error, so PyErr_Occurred tells the
    // two apart. A count of 0 or less yields nothing.
    const Py_ssize_t count = PyLong_AsSsize_t(g.arg(0));
    if (count == -1 && PyErr_Occurred()) {
        throw vkrt::PyErrorSet();
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        co_yield vkrt::check(PyLong_FromSsize_t(i));
    }
}

// for item in items: yield item
vkrt::Coro each(vkrt::Frame& g) {
    // vkrt::iter throws on a non-iterable. Each vkrt::next call counts one loop step for
    // check_signals and returns false once the iterator is exhausted.
    vkrt::Local it(g, vkrt::iter(g.arg(0)));
    vkrt::Local item(g);
    while (vkrt::next(it.get(), item)) {
        // The yielded item gets a reference of its own, so the next() call that overwrites item
        // does not drop what was already handed out.
        co_yield Ref::borrow(item.get());
    }
}

// try: yield from inner
// except KeyError: yield "caught"
// else: yield "after"
vkrt::Coro delegating(vkrt::Frame& g) {
    // When the delegated iteration raises, control lands in the catch, and caught records what
    // clear_if returned for KeyError.
    bool caught = false;
    try {
        co_yield vkrt::from(Ref::borrow(g.arg(0)));
    } catch (const vkrt::PyErrorSet&) {
        caught = vkrt::clear_if(PyExc_KeyError);
    }
    co_yield vkrt::text(caught ? "caught" : "after");
}

// while True:
//     try: yield 1
//     except exc_type: pass
vkrt::Coro catching(vkrt::Frame& g) {
    // The loop has no exit of its own. Each pass yields 1, and any error raised at that yield goes
    // to clear_if with the exc_type the caller supplied.
    for (;;) {
        try {
            co_yield vkrt::check(PyLong_FromLong(1));
        } catch (const vkrt::PyErrorSet&) {
            vkrt::clear_if(g.arg(0));
        }
    }
}

// raise StopIteration("x")
vkrt::Coro raises_stop(vkrt::Frame&) {
    // The raise happens on the first resume, before anything is yielded.
    vkrt::raise(PyExc_StopIteration, "x");
    // co_return is what makes this body a coroutine, which its Coro return type needs. Without any
    // co_ keyword it would be an ordinary function.
    co_return;
}

// yield this generator's gi_running; then next() on itself, which must refuse.
vkrt::Coro introspect(vkrt::Frame& g) {
    // The frame is used as the generator object itself, so attribute reads and next() below go to
    // the running generator.
    auto* self = reinterpret_cast<PyObject*>(&g);
    co_yield vkrt::getattr(self, "gi_running"_n);
    Ref item;
    // next() on a generator that is already running is refused by the interpreter. The error is
    // thrown from here, so the second co_yield is not reached in that case.
    vkrt::next(self, item);
    co_yield std::move(item);
}

// The C++ exception is thrown on the first resume, which tests how the generator protocol handles
// an exception that is not a Python error.
vkrt::Coro gen_stray(vkrt::Frame&) {
    throw std::runtime_error("boom");
    co_return;
}

// yield self
vkrt::Coro c_gen(vkrt::Frame& g) {
    // g.arg(0) is self, so next(C().gen()) returns the same instance.
    co_yield Ref::borrow(g.arg(0));
}

}  // namespace

VK_MODULE(_vkrt_probe, exec_module)
