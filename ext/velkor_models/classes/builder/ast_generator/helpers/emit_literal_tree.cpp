// velkor_models.classes.builder.ast_generator.helpers.emit_literal_tree: turns plain nested data
// (mappings, lists, texts, numbers, booleans, None) into the syntax tree of the equal literal.
#include "vkrt/vkrt.hpp"

#include <utility>

namespace {
using namespace vkrt::literals;
using vkrt::Ref;

Ref emit_literal_tree(vkrt::Call& call);

constexpr vkrt::ImportStep kImports[] = {
    {"ast"},
    {"typing", "Any"},
};

constexpr vkrt::Param kEmitLiteralTreeParams[] = {
    {.name = "dictionary",
     .annotation = "dict[str, Any] | list[dict[str, Any]] | str | int | float | bool | None"},
};

constexpr vkrt::FuncSpec kEmitLiteralTree{
    .name = "emit_literal_tree",
    .qualname = "emit_literal_tree",
    .params = kEmitLiteralTreeParams,
    .returns = "ast.Dict | ast.List | ast.Str | ast.Num | ast.NameConstant",
    .body = emit_literal_tree,
    .line = 5,
};

void exec_module(vkrt::Module& m) {
    m.import(kImports);
    m.def(kEmitLiteralTree);
}

// Every level of nesting is a real call through the module-level name, so deep input recurses
// on the C stack. The runtime counts each native call as a level of recursion, against the
// interpreter's limit and the thread's stack, so deep input ends in RecursionError raised at
// the level that crosses either bound, and the levels above unwind normally.

// ---- helpers ----
//
// An error raised deep in the input passes up every level by value (an empty Ref with the
// error set), so refusing a value costs no C++ unwinding per level.

/// `node.<field>.append(item)`.
void append_to(const Ref& node, PyObject* field, const Ref& item) {
    Ref items = vkrt::getattr(node, field);
    if (PyList_CheckExact(items.get())) {
        vkrt::append(items.get(), item.get());
    } else {
        vkrt::call_method(items, "append"_n, item);
    }
}

/// A new node `ast.<kind>(<field>=value)`, with `ast` looked up now.
template <class Kind, class Field>
Ref make_node(vkrt::Call& call, Kind kind, Field field, PyObject* value) {
    return vkrt::call(vkrt::getattr(call.global("ast"_n), kind), vkrt::kw(field, value));
}

/// A leaf `ast.<kind>(<field>=value)` of the older constant classes (Str, Num, NameConstant);
/// where the module's `ast` has no <kind> (3.14 removed them), the node they made:
/// `ast.Constant(value=value)`.
template <class Kind, class Field>
Ref make_constant(vkrt::Call& call, Kind kind, Field field, PyObject* value) {
    Ref ast = call.global("ast"_n);
    Ref cls;
    vkrt::try_except(
        PyExc_AttributeError, [&] { cls = vkrt::getattr(ast, kind); }, [] {});
    if (cls) {
        return vkrt::call(cls, vkrt::kw(field, value));
    }
    return vkrt::call(vkrt::getattr(ast, "Constant"_id), vkrt::kw("value"_id, value));
}

/// Whether `ast` has the older constant classes (Str, Num, NameConstant: 3.8 to 3.13; 3.14
/// removed them), found without reading one: 3.12 and 3.13 hand them out lazily, through the
/// module's __getattr__, and warn at the first read. So for a module, the check looks where a
/// read would find the class: the module's namespace, then the table of the names its
/// __getattr__ hands out. A stand-in built from the module's namespace (its node classes
/// replaced by plain callables, say) answers as the module does; any other object is asked.
bool has_older_constants(PyObject* ast) {
    if (!PyModule_Check(ast)) {
        Ref found = Ref::steal(PyObject_GetAttr(ast, "Str"_n));
        if (!found) {
            vkrt::clear_if(PyExc_AttributeError);
        }
        return static_cast<bool>(found);
    }
    PyObject* names = PyModule_GetDict(ast);
    if (vkrt::check_int(PyDict_Contains(names, "Str"_n)) != 0) {
        return true;
    }
    PyObject* lazy = PyDict_GetItemWithError(names, "_deprecated_globals"_n);
    if (lazy == nullptr) {
        if (PyErr_Occurred()) {
            throw vkrt::PyErrorSet();
        }
        return false;
    }
    Ref table = Ref::borrow(lazy);
    return PyDict_Check(table.get()) && vkrt::check_int(PyDict_Contains(table.get(), "Str"_n)) != 0;
}

/// A key's text constant, `ast.Constant(s=text)`; where the module's `ast` has no older
/// constant classes (3.14, whose ast.Constant takes no `s` alias), the node it made:
/// `ast.Constant(value=text)`.
Ref make_key(vkrt::Call& call, PyObject* text) {
    Ref ast = call.global("ast"_n);
    Ref constant = vkrt::getattr(ast, "Constant"_id);
    if (has_older_constants(ast.get())) {
        return vkrt::call(constant, vkrt::kw("s"_id, text));
    }
    return vkrt::call(constant, vkrt::kw("value"_id, text));
}

Ref emit_mapping(vkrt::Call& call, PyObject* mapping) {
    Ref keys = vkrt::check(PyList_New(0));
    Ref values = vkrt::check(PyList_New(0));
    Ref node = vkrt::call(vkrt::getattr(call.global("ast"_n), "Dict"_id),
                          vkrt::kw("keys"_id, keys),
                          vkrt::kw("values"_id, values));
    Ref entries = vkrt::iter(vkrt::call_method(mapping, "items"_n));
    Ref entry;
    while (vkrt::next(entries.get(), entry)) {
        Ref pair[2];
        vkrt::unpack(entry.get(), pair);
        auto& [key, value] = pair;
        // Keys are always text constants: 1 becomes '1'.
        Ref key_text = PyUnicode_CheckExact(key.get()) ? std::move(key) : vkrt::str(key.get());
        Ref key_node = make_key(call, key_text.get());
        Ref value_node = vkrt::call_or_null(call.global("emit_literal_tree"_n), value);
        if (!value_node) {
            return value_node;
        }
        append_to(node, "keys"_n, key_node);
        append_to(node, "values"_n, value_node);
    }
    return node;
}

Ref emit_list(vkrt::Call& call, PyObject* list) {
    Ref elts = vkrt::check(PyList_New(0));
    Ref node = make_node(call, "List"_id, "elts"_id, elts.get());
    Ref elements = vkrt::iter(list);
    Ref element;
    while (vkrt::next(elements.get(), element)) {
        Ref child = vkrt::call_or_null(call.global("emit_literal_tree"_n), element);
        if (!child) {
            return child;
        }
        append_to(node, "elts"_n, child);
    }
    return node;
}

/// Which rule of the function applies: the first of mapping, list, text, number and None that
/// the value is an instance of.
enum class Kind : unsigned char { Mapping, List, Text, Number, None, Other };

Kind kind_of(PyObject* value) {
    // The core builtins themselves, by their type: none of them can claim another class.
    if (PyDict_CheckExact(value)) {
        return Kind::Mapping;
    }
    if (PyList_CheckExact(value)) {
        return Kind::List;
    }
    if (PyUnicode_CheckExact(value)) {
        return Kind::Text;
    }
    // bool is an int here, so True stays True in a number constant.
    if (PyLong_CheckExact(value) || PyBool_Check(value) || PyFloat_CheckExact(value)) {
        return Kind::Number;
    }
    if (value == Py_None) {
        return Kind::None;
    }
    // Anything else is asked in the rules' order, as isinstance asks: a subclass, or an object
    // whose __class__ claims one of the classes (a proxy, a mock).
    if (vkrt::is_instance(value, &PyDict_Type)) {
        return Kind::Mapping;
    }
    if (vkrt::is_instance(value, &PyList_Type)) {
        return Kind::List;
    }
    if (vkrt::is_instance(value, &PyUnicode_Type)) {
        return Kind::Text;
    }
    if (vkrt::is_instance(value, &PyLong_Type) || vkrt::is_instance(value, &PyFloat_Type)) {
        return Kind::Number;
    }
    return Kind::Other;
}

Ref emit_literal_tree(vkrt::Call& call) {
    PyObject* dictionary = call[0];
    switch (kind_of(dictionary)) {
    case Kind::Mapping:
        return emit_mapping(call, dictionary);
    case Kind::List:
        return emit_list(call, dictionary);
    case Kind::Text:
        return make_constant(call, "Str"_id, "s"_id, dictionary);
    case Kind::Number:
        return make_constant(call, "Num"_id, "n"_id, dictionary);
    case Kind::None:
        return make_constant(call, "NameConstant"_id, "value"_id, Py_None);
    case Kind::Other:
        break;
    }
    Ref message = vkrt::check(PyUnicode_FromFormat(
        "Unsupported type: %S", reinterpret_cast<PyObject*>(Py_TYPE(dictionary))));
    PyErr_SetObject(PyExc_ValueError, message.get());
    return Ref();
}

}  // namespace

VK_MODULE(emit_literal_tree, exec_module)
