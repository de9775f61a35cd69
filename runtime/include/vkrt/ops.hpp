// vkrt/ops.hpp: interned names and the handful of object operations that module code uses,
// each throwing PyErrorSet on failure so that call sites read like the Python they stand for.
#pragma once

#include "error.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

namespace vkrt {

namespace detail {
template <std::size_t N>
struct Literal {
    char text[N];
    constexpr Literal(const char (&s)[N]) {  // NOLINT(google-explicit-constructor)
        std::copy_n(s, N, text);
    }
};
}  // namespace detail

namespace detail {
[[gnu::noinline]] inline PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        throw PyErrorSet();
    }
    return s;
}
}  // namespace detail

/// The interned string for a literal, made once per literal and kept for the process: names
/// are constants, never looked-up globals, so a process-wide cache is exact. Inlined, so a use
/// after the first costs a test of the initialisation guard and a load.
template <detail::Literal L>
[[gnu::always_inline]] inline PyObject* interned() {
    static PyObject* const name = detail::intern(L.text);
    return name;
}

inline namespace literals {
/// `"exists"_n` is the interned str "exists" (borrowed, lives for the process).
template <detail::Literal L>
[[gnu::always_inline]] inline PyObject* operator""_n() {
    return interned<L>();
}
}  // namespace literals

/// A name written in the source, `"model_cls"_id`: a keyword of call() or an attribute of
/// getattr(). Its text is known when the module is compiled, so its interned str is made once
/// and what the name is (a dunder, say) is decided by the compiler.
template <detail::Literal L>
struct Id {
    static PyObject* str() { return interned<L>(); }
    static constexpr bool kUnderscored = L.text[0] == '_';
};

inline namespace literals {
template <detail::Literal L>
Id<L> operator""_id() {
    return {};
}
}  // namespace literals

/// A keyword argument for call() and call_method(): `kw("model_cls"_id, cls)`. Keyword names
/// are constants, as a compiled Python call's are: each call passes one tuple of them, made
/// once for the process.
template <detail::Literal L>
struct Kw {
    PyObject* value;
};
template <detail::Literal L>
Kw<L> kw(Id<L> /*name*/, PyObject* value) noexcept {
    return {value};
}
template <detail::Literal L>
Kw<L> kw(Id<L> /*name*/, const Ref& value) noexcept {
    return {value.get()};
}

namespace detail {
inline PyObject* raw(PyObject* p) noexcept {
    return p;
}
inline PyObject* raw(const Ref& r) noexcept {
    return r.get();
}

/// Whether an argument of call() is a keyword, and its name.
template <class T>
struct ArgKind {
    static constexpr bool keyword = false;
};
template <Literal L>
struct ArgKind<Kw<L>> {
    static constexpr bool keyword = true;
    static PyObject* name() { return interned<L>(); }
};

template <class T>
constexpr bool is_kw = ArgKind<std::remove_cvref_t<T>>::keyword;

/// The keyword names of a call, in order: one tuple per distinct list of names, made on first
/// use and kept for the process.
template <class... A>
PyObject* kwnames_of() {
    static PyObject* const names = [] {
        constexpr Py_ssize_t count = (Py_ssize_t{0} + ... + (is_kw<A> ? 1 : 0));
        Ref tuple = check(PyTuple_New(count));
        Py_ssize_t i = 0;
        auto put = [&](auto kind) {
            if constexpr (decltype(kind)::keyword) {
                tuple_init(tuple.get(), i++, Py_NewRef(decltype(kind)::name()));
            }
        };
        (put(ArgKind<A>{}), ...);
        return tuple.release();
    }();
    return names;
}

/// Lays out positional arguments, then keyword values, behind one free slot (so callees may
/// use PY_VECTORCALL_ARGUMENTS_OFFSET), with the tuple of keyword names when there are any.
template <class... A>
struct ArgPack {
    static constexpr std::size_t kCount = sizeof...(A);
    static constexpr std::size_t kKw = (0 + ... + (is_kw<A> ? 1 : 0));
    std::array<PyObject*, kCount + 1> slots{};
    PyObject* kwnames = nullptr;  // borrowed: lives for the process

    explicit ArgPack(const A&... args) {
        std::size_t pos = 1;
        std::size_t kwpos = 1 + kCount - kKw;
        if constexpr (kKw > 0) {
            kwnames = kwnames_of<std::remove_cvref_t<A>...>();
        }
        // Unused (and so a -Werror failure) for a call without arguments: `call(f)`.
        [[maybe_unused]] auto put = [&](const auto& a) {
            if constexpr (is_kw<decltype(a)>) {
                slots[kwpos++] = a.value;
            } else {
                slots[pos++] = raw(a);
            }
        };
        (put(args), ...);
    }
    PyObject* const* argv() const noexcept { return slots.data() + 1; }
    std::size_t nargsf() const noexcept { return (kCount - kKw) | PY_VECTORCALL_ARGUMENTS_OFFSET; }
};
}  // namespace detail

/// `f(args...)`, or an empty Ref with the error set: for a call whose failure the caller
/// passes on or handles without unwinding.
template <class... A>
Ref call_or_null(PyObject* f, const A&... args) {
    detail::ArgPack<A...> pack(args...);
    return Ref::steal(PyObject_Vectorcall(f, pack.argv(), pack.nargsf(), pack.kwnames));
}
template <class... A>
Ref call_or_null(const Ref& f, const A&... args) {
    return call_or_null(f.get(), args...);
}

/// `f(args...)`; keywords given as kw("name"_id, value) come after the positionals.
template <class... A>
Ref call(PyObject* f, const A&... args) {
    Ref result = call_or_null(f, args...);
    if (!result) {
        throw PyErrorSet();
    }
    return result;
}
template <class... A>
Ref call(const Ref& f, const A&... args) {
    return call(f.get(), args...);
}

namespace detail {
/// `obj.name` read straight from a plain module's namespace, for a name written in the source
/// that does not start with an underscore: the module type has no attribute of such a name
/// (its own are all dunders), so the generic look-up would find the same entry, only after
/// asking the type. Sets `found` (borrowed) to the entry, or NULL when obj is no plain module or
/// has no such entry; false, with the error set, when the look-up failed.
template <Literal L>
bool module_entry(PyObject* obj, Id<L> name, PyObject*& found) {
    found = nullptr;
    if constexpr (!Id<L>::kUnderscored) {
        if (PyModule_CheckExact(obj)) {
            found = PyDict_GetItemWithError(PyModule_GetDict(obj), name.str());
            return found != nullptr || PyErr_Occurred() == nullptr;
        }
    }
    return true;
}
}  // namespace detail

/// `obj.name(args...)`, or an empty Ref with the error set: for a call whose failure is an
/// expected outcome that the caller handles without unwinding.
template <class... A>
Ref call_method_or_null(PyObject* obj, PyObject* name, const A&... args) {
    detail::ArgPack<PyObject*, A...> pack(obj, args...);
    return Ref::steal(
        PyObject_VectorcallMethod(name,
                                  pack.argv(),
                                  (1 + sizeof...(A) - pack.kKw) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                  pack.kwnames));
}
template <class... A>
Ref call_method_or_null(const Ref& obj, PyObject* name, const A&... args) {
    return call_method_or_null(obj.get(), name, args...);
}

/// `obj.name(args...)` for a name written in the source; a plain module's function is taken
/// from its namespace (detail::module_entry).
template <detail::Literal L, class... A>
Ref call_method_or_null(PyObject* obj, Id<L> name, const A&... args) {
    PyObject* found = nullptr;
    if (!detail::module_entry(obj, name, found)) {
        return Ref();
    }
    if (found != nullptr) {
        Ref function = Ref::borrow(found);
        return call_or_null(function, args...);
    }
    return call_method_or_null(obj, name.str(), args...);
}
template <detail::Literal L, class... A>
Ref call_method_or_null(const Ref& obj, Id<L> name, const A&... args) {
    return call_method_or_null(obj.get(), name, args...);
}

/// `obj.name(args...)`, without creating a bound method; `name` is an interned str or a name
/// written in the source (`"dumps"_id`).
template <class Name, class... A>
Ref call_method(PyObject* obj, Name name, const A&... args) {
    Ref result = call_method_or_null(obj, name, args...);
    if (!result) {
        throw PyErrorSet();
    }
    return result;
}
template <class Name, class... A>
Ref call_method(const Ref& obj, Name name, const A&... args) {
    return call_method(obj.get(), name, args...);
}

/// `obj.name`.
inline Ref getattr(PyObject* obj, PyObject* name) {
    return check(PyObject_GetAttr(obj, name));
}
/// `obj.name` for a name written in the source (detail::module_entry).
template <detail::Literal L>
Ref getattr(PyObject* obj, Id<L> name) {
    PyObject* found = nullptr;
    if (!detail::module_entry(obj, name, found)) {
        throw PyErrorSet();
    }
    if (found != nullptr) {
        return Ref::borrow(found);
    }
    return check(PyObject_GetAttr(obj, name.str()));
}
template <detail::Literal L>
Ref getattr(const Ref& obj, Id<L> name) {
    return getattr(obj.get(), name);
}
inline Ref getattr(const Ref& obj, PyObject* name) {
    return getattr(obj.get(), name);
}
inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    check_int(PyObject_SetAttr(obj, name, value));
}

/// `bool(obj)`.
inline bool truthy(PyObject* obj) {
    return check_int(PyObject_IsTrue(obj)) != 0;
}
inline bool truthy(const Ref& obj) {
    return truthy(obj.get());
}

/// `iter(obj)`.
inline Ref iter(PyObject* obj) {
    return check(PyObject_GetIter(obj));
}
inline Ref iter(const Ref& obj) {
    return iter(obj.get());
}

namespace detail {
/// Iterations since the last look at pending signals, over every loop of the module. Only
/// touched with the GIL held, which orders every access.
inline unsigned signal_tick = 0;
inline constexpr unsigned kSignalPeriod = 32;
}  // namespace detail

/// One iteration of a native loop over user data. Every kSignalPeriod iterations it runs the
/// handlers of signals that arrived meanwhile, as the interpreter's loop does at its backward
/// jumps: Ctrl-C raises KeyboardInterrupt here, and so does whatever a Python handler raises. A
/// loop whose items come from C alone (itertools.repeat, a C iterator) runs no Python code that
/// would look, so without this nothing could stop it. (PyErr_CheckSignals costs dozens of
/// instructions, more than some iterations do; a counter costs one.)
inline void check_signals() {
    if (++detail::signal_tick % detail::kSignalPeriod == 0 && PyErr_CheckSignals() != 0) {
        throw PyErrorSet();
    }
}

/// `next(it)` for a for-loop: false on exhaustion, the next item in `out` otherwise. Each call
/// is an iteration of a loop over user data (check_signals).
inline bool next(PyObject* it, Ref& out) {
    check_signals();
    out = Ref::steal(PyIter_Next(it));
    if (!out && PyErr_Occurred()) {
        throw PyErrorSet();
    }
    return static_cast<bool>(out);
}

/// `a, b, ... = item` into out (out.size() names), with the native unpacking errors. An exact
/// tuple or list is judged by its length and nothing is consumed; anything else is iterated,
/// one extra item included when there are too many.
inline void unpack(PyObject* item, std::span<Ref> out) {
    const auto expected = static_cast<Py_ssize_t>(out.size());
    auto too_many = [expected] {
        raise_format(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    };
    auto too_few = [](Py_ssize_t got) {
        raise_format(
            PyExc_ValueError, "need more than %zd value%.1s to unpack", got, got == 1 ? "" : "s");
    };
    if (PyTuple_CheckExact(item) || PyList_CheckExact(item)) {
        const bool is_tuple = PyTuple_CheckExact(item);
        const Py_ssize_t size = is_tuple ? tuple_size(item) : list_size(item);
        if (size > expected) {
            too_many();
        }
        if (size < expected) {
            too_few(size);
        }
        for (Py_ssize_t i = 0; i < expected; ++i) {
            out[static_cast<std::size_t>(i)] =
                Ref::borrow(is_tuple ? tuple_item(item, i) : list_item(item, i));
        }
        return;
    }
    Ref it = iter(item);
    for (Py_ssize_t k = 0; k < expected; ++k) {
        if (!next(it.get(), out[static_cast<std::size_t>(k)])) {
            too_few(k);
        }
    }
    Ref extra;
    if (next(it.get(), extra)) {
        too_many();
    }
}

/// `isinstance(obj, cls)` for a builtin class `cls` (whose metaclass is `type`). Like the
/// builtin it honours an object's `__class__`: a weakref proxy of a list, a mock made to pass
/// for a dict, or a lazy proxy is an instance of the class it claims. The core builtins' own
/// instances (exactly str, int, list, ...) cannot claim another class, so they are answered by
/// their type alone; anything else that is not a subclass instance is asked as the builtin asks.
inline bool is_instance(PyObject* obj, PyTypeObject* cls) {
    if (PyObject_TypeCheck(obj, cls)) {
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (obj == Py_None || type == &PyUnicode_Type || type == &PyLong_Type || type == &PyBool_Type ||
        type == &PyFloat_Type || type == &PyList_Type || type == &PyTuple_Type ||
        type == &PyDict_Type || type == &PyBytes_Type) {
        return false;
    }
    return check_int(PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(cls))) != 0;
}

/// `sys.version_info >= (Major, Minor)` for the `sys` given (a module global, which the caller
/// looks up at the moment of use, so that a replaced `sys` is honoured); the tuple compared
/// with is a constant, made once.
template <int Major, int Minor>
bool version_at_least(PyObject* sys) {
    static PyObject* const since = check(Py_BuildValue("(ii)", Major, Minor)).release();
    Ref version_info = getattr(sys, "version_info"_id);
    return truthy(check(PyObject_RichCompare(version_info.get(), since, Py_GE)));
}

/// `str(obj)`.
inline Ref str(PyObject* obj) {
    return check(PyObject_Str(obj));
}

/// A new list from borrowed or owned items.
template <class... A>
Ref list_of(const A&... items) {
    Ref list = check(PyList_New(sizeof...(A)));
    Py_ssize_t i = 0;
    (list_init(list.get(), i++, Py_NewRef(detail::raw(items))), ...);
    return list;
}

/// A new tuple from borrowed or owned items.
template <class... A>
Ref tuple_of(const A&... items) {
    Ref tuple = check(PyTuple_New(sizeof...(A)));
    Py_ssize_t i = 0;
    (tuple_init(tuple.get(), i++, Py_NewRef(detail::raw(items))), ...);
    return tuple;
}

/// `lst.append(item)`.
inline void append(PyObject* lst, PyObject* item) {
    check_int(PyList_Append(lst, item));
}

/// A new str from UTF-8 text.
inline Ref text(const char* s) {
    return check(PyUnicode_FromString(s));
}

namespace detail {
/// The deallocator of every class made by a class statement (the interpreter's subtype_dealloc):
/// a C type defines its own. Found once, on a class made for the purpose.
inline void* class_statement_dealloc() {
    static void* const dealloc = [] {
        Ref ns = check(PyDict_New());
        Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), text("_"), tuple_of(), ns);
        return PyType_GetSlot(reinterpret_cast<PyTypeObject*>(cls.get()), Py_tp_dealloc);
    }();
    return dealloc;
}
}  // namespace detail

/// `Py_TYPE(obj)->tp_name`, the name CPython's own messages print, rebuilt from what the stable
/// ABI shows of a type (for error messages: "got %.200U"):
///   * a class made by a class statement: its __name__ (the interpreter keeps tp_name equal to
///     it, renames included);
///   * a type that C code built (PyType_FromModuleAndSpec and kin) or a static C type: the
///     dotted name it was given,
///     `__module__.__name__`, except for the core builtins, which are bare.
/// (Checked against the real field for every type a 3.12 or 3.13 process with the package
/// loaded holds; the one kind it misses is a type that C code built without a deallocator of
/// its own, such as _csv.Error, which it names bare.)
inline Ref type_name(PyTypeObject* type) {
    Ref name = check(PyType_GetName(type));
    const unsigned long flags = PyType_GetFlags(type);
    if ((flags & Py_TPFLAGS_HEAPTYPE) != 0 && (flags & Py_TPFLAGS_IMMUTABLETYPE) == 0 &&
        PyType_GetSlot(type, Py_tp_dealloc) == detail::class_statement_dealloc()) {
        return name;
    }
    Ref module = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), "__module__"_n));
    if (!module) {
        // A C-built type named without a dot has no __module__: the name is all there is.
        clear_if(PyExc_AttributeError);
        return name;
    }
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "builtins") == 0) {
        return name;
    }
    return check(PyUnicode_FromFormat("%U.%U", module.get(), name.get()));
}
inline Ref type_name(PyObject* obj) {
    return type_name(Py_TYPE(obj));
}

}  // namespace vkrt
