// vkrt/abi.hpp: the modules are built against the stable ABI of CPython 3.12 (abi3), so one
// build runs on every CPython from 3.12 on. What the runtime needs and the limited API does not
// spell directly (object internals, macros over them) is written here once, over calls the
// stable ABI has; the other headers and the modules use these helpers, never the internals.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if !defined(Py_LIMITED_API) || Py_LIMITED_API + 0 < 0x030C0000
#    error "vkrt is built against the limited API of CPython 3.12: define Py_LIMITED_API=0x030C0000"
#endif

namespace vkrt {

/// Item i of a tuple (borrowed), for an index known to be in range.
inline PyObject* tuple_item(PyObject* tuple, Py_ssize_t i) noexcept {
    return PyTuple_GetItem(tuple, i);
}
inline Py_ssize_t tuple_size(PyObject* tuple) noexcept {
    return PyTuple_Size(tuple);
}
/// Fills slot i of a tuple that was just made and is not shared yet; steals `item`.
inline void tuple_init(PyObject* tuple, Py_ssize_t i, PyObject* item) noexcept {
    // Cannot fail on a fresh tuple with an index in range.
    (void)PyTuple_SetItem(tuple, i, item);
}
/// Item i of a list (borrowed), for an index known to be in range.
inline PyObject* list_item(PyObject* list, Py_ssize_t i) noexcept {
    return PyList_GetItem(list, i);
}
inline Py_ssize_t list_size(PyObject* list) noexcept {
    return PyList_Size(list);
}
/// Fills slot i of a list that was just made with PyList_New(n); steals `item`.
inline void list_init(PyObject* list, Py_ssize_t i, PyObject* item) noexcept {
    (void)PyList_SetItem(list, i, item);
}

/// Py_XSETREF: stores the new reference `value` in `field`, then drops the old one (after the
/// store, so code run by the old object's destruction never sees it).
inline void replace_field(PyObject*& field, PyObject* value) noexcept {
    PyObject* old = field;
    field = value;
    Py_XDECREF(old);
}

/// The empty str. Asking for it returns the interpreter's singleton: it neither fails nor sets
/// an error.
inline PyObject* empty_str() noexcept {
    return PyUnicode_FromStringAndSize("", 0);
}

/// Gives a cleared function or generator the empty str as its __name__ and __qualname__: their
/// readers take both as always set, and the singleton holds no cycle.
inline void clear_names(PyObject*& name, PyObject*& qualname) noexcept {
    if (PyObject* empty = empty_str()) {
        replace_field(name, Py_NewRef(empty));
        replace_field(qualname, empty);
    }
}

/// True when the calling thread holds the GIL; for assertions. PyThreadState_Get aborts with
/// the interpreter's own fatal error when it does not.
inline bool holds_gil() noexcept {
    return PyThreadState_Get() != nullptr;
}

}  // namespace vkrt
