// velkor_models.classes.builder.ast_generator.helpers.emit_checker_def: builds the syntax tree of
// one field-validator class method of a generated model and registers what its text refers to
// with the class's import collector.
#include "vkrt/vkrt.hpp"

namespace {
using namespace vkrt::literals;
using vkrt::kw;
using vkrt::Ref;

// Declared ahead so that kEmitCheckerDef can name the body, which is defined further down.
Ref emit_checker_def(vkrt::Call& call);

constexpr vkrt::ImportStep kImports[] = {
    {"ast"},
    {"sys"},
    {"collections.abc", "Callable"},
    {"datetime", "date"},
    {"datetime", "datetime"},
    {"typing", "Any"},
    {"pydantic", "field_validator"},
    {"velkor_models.classes.builder.ast_generator.dependency_generator", "AstDependencyGenerator"},
};

// Only the two names are type-checked as str. The collector, validator and options are passed
// through unchecked. When options is omitted it is None, and step 1 treats that the same as an
// empty list.
constexpr vkrt::Param kEmitCheckerDefParams[] = {
    {.name = "prop_name", .annotation = "str", .check = vkrt::Check::Str},
    {.name = "validator_name", .annotation = "str", .check = vkrt::Check::Str},
    {.name = "ast_dependency_generator", .annotation = "AstDependencyGenerator"},
    {.name = "validator", .annotation = "Callable[[type, Any], Any]"},
    {.name = "options", .annotation = "list[Any] | None", .default_none = true},
};

// The docstring promises that every object the text refers to is registered. That covers the
// validator, `Any` and `field_validator`; `type` and `classmethod` are builtins and are not
// registered.
constexpr const char* emit_checker_def_doc = R"(Builds an AST node for a validator function.

    The node is a class method decorated with ``field_validator`` for the property; it returns the
    validator called with the value and, when options are given, with the keyword ``options``
    bound to a list of those options as literals. Every object the method's text refers to is
    registered with the import collector.

    Args:
        prop_name (str): The name of the property the validator checks.
        validator_name (str): The name of the generated method.
        ast_dependency_generator (AstDependencyGenerator): The import collector of the class.
        validator (Callable[[type, Any], Any]): The callable the generated method calls.
        options (list[Any] | None): The values passed to the validator as ``options``.

    Returns:
        ast.FunctionDef | ast.stmt: The method definition node.
    )";

constexpr vkrt::FuncSpec kEmitCheckerDef{
    .name = "emit_checker_def",
    .qualname = "emit_checker_def",
    .doc = emit_checker_def_doc,
    .params = kEmitCheckerDefParams,
    .returns = "ast.FunctionDef | ast.stmt",
    .body = emit_checker_def,
    .line = 101,
};

// Runs the imports first, so a missing dependency fails at module load instead of at the first
// call. Only after that is the function defined.
void exec_module(vkrt::Module& m) {
    m.import(kImports);
    m.def(kEmitCheckerDef);
}

/// The node class `ast.<kind>`, looked up through the module's `ast` now.
template <class Kind>
Ref node_class(vkrt::Call& call, Kind kind) {
    // The class is fetched on every call, so the `ast` global is read again each time a node is
    // built.
    return vkrt::getattr(call.global("ast"_n), kind);
}

/// `ast.Name(id=<id>, ctx=ast.Load())`, each with a Load of its own.
Ref name_node(vkrt::Call& call, PyObject* id) {
    Ref cls = node_class(call, "Name"_id);
    Ref ctx = vkrt::call(node_class(call, "Load"_id));
    return vkrt::call(cls, kw("id"_id, id), kw("ctx"_id, ctx));
}

/// `ast.Name(id=<obj.__name__>, ctx=ast.Load())`.
Ref name_of(vkrt::Call& call, PyObject* obj) {
    Ref cls = node_class(call, "Name"_id);
    Ref id = vkrt::getattr(obj, "__name__"_n);
    Ref ctx = vkrt::call(node_class(call, "Load"_id));
    return vkrt::call(cls, kw("id"_id, id), kw("ctx"_id, ctx));
}

/// `ast.arg(arg=<name>, annotation=<Name of annotation.__name__>)`.
Ref make_arg(vkrt::Call& call, PyObject* name, PyObject* annotation) {
    Ref cls = node_class(call, "arg"_id);
    Ref annotation_node = name_of(call, annotation);
    return vkrt::call(cls, kw("arg"_id, name), kw("annotation"_id, annotation_node));
}

/// `sys.version_info >= (3, 12)`, asked at every call so that a replaced `sys` is honoured.
bool has_type_params(vkrt::Call& call) {
    // Decides whether FunctionDef gets a `type_params` field, the field added to that node class
    // in 3.12.
    return vkrt::version_at_least<3, 12>(call.global("sys"_n).get());
}

// Arguments arrive in the order of kEmitCheckerDefParams. Nodes are built with keyword fields
// only, so the result does not depend on the positional field order of any ast version.
Ref emit_checker_def(vkrt::Call& call) {
    PyObject* prop_name = call[0];
    PyObject* validator_name = call[1];
    PyObject* collector = call[2];
    PyObject* validator = call[3];
    PyObject* options = call[4];

    // 1. The keyword list of the validator call: `options=[<each option as a constant>]`.
    Ref call_kwargs = vkrt::check(PyList_New(0));
    // Both None and an empty list are falsy, and then the call gets no keywords, giving
    // `validator(value)`. For example, options [1, 'a'] gives `validator(value, options=[1,
    // 'a'])`.
    if (vkrt::truthy(options)) {
        Ref keyword_cls = node_class(call, "keyword"_id);
        Ref list_cls = node_class(call, "List"_id);
        Ref elts = vkrt::check(PyList_New(0));
        Ref it = vkrt::iter(options);
        // Any iterable is accepted. Each element goes into ast.Constant exactly as it is, so
        // elements are not turned into literals here.
        for (Ref option; vkrt::next(it.get(), option);) {
            Ref constant_cls = node_class(call, "Constant"_id);
            Ref constant = vkrt::call(constant_cls, kw("value"_id, option));
            vkrt::append(elts.get(), constant.get());
        }
        Ref ctx = vkrt::call(node_class(call, "Load"_id));
        Ref value = vkrt::call(list_cls, kw("elts"_id, elts), kw("ctx"_id, ctx));
        Ref keyword = vkrt::call(keyword_cls, kw("arg"_id, "options"_n), kw("value"_id, value));
        vkrt::append(call_kwargs.get(), keyword.get());
    }

    // 2. Registrations, on every call: the generated module must import each of these names.
    for (PyObject* name : {"date"_n, "datetime"_n, "Any"_n, "field_validator"_n}) {
        // These registrations run on every call, with or without options, and before the node is
        // built. A failure later on leaves them in place.
        vkrt::call_method(collector, "add_python_type_dependency"_n, call.global(name));
    }
    // The generated body calls the validator by its bare `__name__`, so the collector must import
    // the validator object itself.
    vkrt::call_method(collector, "add_python_type_dependency"_n, validator);

    const bool type_params = has_type_params(call);

    // 3. The method node, built field by field in declaration order.
    Ref function_cls = node_class(call, "FunctionDef"_id);

    Ref arguments_cls = node_class(call, "arguments"_id);
    Ref posonlyargs = vkrt::check(PyList_New(0));
    // The `cls` argument is annotated with the name of `type`, and `value` with the name of `Any`.
    // Together with the return annotation below this gives `def <validator_name>(cls: type, value:
    // Any) -> Any`.
    Ref cls_arg = make_arg(call, "cls"_n, reinterpret_cast<PyObject*>(&PyType_Type));
    Ref value_arg = make_arg(call, "value"_n, call.global("Any"_n).get());
    Ref args_list = vkrt::list_of(cls_arg, value_arg);
    Ref kwonlyargs = vkrt::check(PyList_New(0));
    Ref kw_defaults = vkrt::check(PyList_New(0));
    Ref defaults = vkrt::check(PyList_New(0));
    Ref arguments = vkrt::call(arguments_cls,
                               kw("posonlyargs"_id, posonlyargs),
                               kw("args"_id, args_list),
                               kw("kwonlyargs"_id, kwonlyargs),
                               kw("kw_defaults"_id, kw_defaults),
                               kw("defaults"_id, defaults));

    Ref return_cls = node_class(call, "Return"_id);
    Ref call_cls = node_class(call, "Call"_id);
    // This reads `validator.__name__`, so the validator must be a named object such as a function
    // or class. The text uses only that name, not where the object comes from.
    Ref func = name_of(call, validator);
    Ref value_name = name_node(call, "value"_n);
    Ref call_args = vkrt::list_of(value_name);
    Ref validator_call = vkrt::call(
        call_cls, kw("func"_id, func), kw("args"_id, call_args), kw("keywords"_id, call_kwargs));
    Ref return_node = vkrt::call(return_cls, kw("value"_id, validator_call));
    Ref body = vkrt::list_of(return_node);

    Ref decorator_cls = node_class(call, "Call"_id);
    // The decorator is `field_validator('<prop_name>')`, for example `@field_validator('age')`
    // when prop_name is 'age'. The property name is passed as a Constant.
    Ref decorator_func = name_of(call, call.global("field_validator"_n).get());
    Ref constant_cls = node_class(call, "Constant"_id);
    Ref prop_constant = vkrt::call(constant_cls, kw("value"_id, prop_name));
    Ref decorator_args = vkrt::list_of(prop_constant);
    Ref decorator_keywords = vkrt::check(PyList_New(0));
    Ref field_validator_call = vkrt::call(decorator_cls,
                                          kw("func"_id, decorator_func),
                                          kw("args"_id, decorator_args),
                                          kw("keywords"_id, decorator_keywords));
    // field_validator comes first in the list, so it is printed above `@classmethod`. Decorators
    // apply from the bottom up, so classmethod wraps the function first.
    Ref classmethod_name = name_of(call, call.classmethod_type());
    Ref decorators = vkrt::list_of(field_validator_call, classmethod_name);

    Ref returns = name_of(call, call.global("Any"_n).get());

    // An empty `type_params` list is passed only when that field exists. Every other field is the
    // same on both branches.
    if (type_params) {
        Ref type_params_list = vkrt::check(PyList_New(0));
        return vkrt::call(function_cls,
                          kw("name"_id, validator_name),
                          kw("args"_id, arguments),
                          kw("body"_id, body),
                          kw("decorator_list"_id, decorators),
                          kw("returns"_id, returns),
                          kw("type_params"_id, type_params_list));
    }
    return vkrt::call(function_cls,
                      kw("name"_id, validator_name),
                      kw("args"_id, arguments),
                      kw("body"_id, body),
                      kw("decorator_list"_id, decorators),
                      kw("returns"_id, returns));
}

}  // namespace

// Registers the extension module under the name emit_checker_def, with exec_module as its
// execution step.
VK_MODULE(emit_checker_def, exec_module)
