// vkrt/generator.hpp: the native generator type. A generator body is a C++20 coroutine
// (`Coro body(Frame& g)`) that reads like the Python loop it stands for: `co_yield value;`
// yields, `co_yield from(iterable);` delegates like `yield from`, and an exception thrown into
// the generator surfaces at the paused co_yield as PyErrorSet. The object around it follows
// CPython's genobject.c: a three-way resume step, the running guard, send/throw/close with
// delegation, and finalisation that closes a suspended generator.
//
// Rules of use in bodies:
//   * Anything held across a co_yield that may reach back to the generator (iterators,
//     paths, records) is a Local, so that the garbage collector sees it. Plain Refs are for
//     values that die before the next co_yield.
//   * Arguments are read with g.arg(i) (owned by the generator), module names with
//     g.global(name), at the moment of use.
#pragma once

#include "function.hpp"

#include <coroutine>

namespace vkrt {

struct Frame;

/// A delegation request: `co_yield from(iterable)`.
struct From {
    Ref iterable;
};
inline From from(Ref iterable) noexcept {
    return From{std::move(iterable)};
}

/// The coroutine type of generator bodies.
struct Coro {
    struct promise_type;
    using Handle = std::coroutine_handle<promise_type>;

    struct promise_type {
        Frame* frame = nullptr;  // the generator object that owns this coroutine
        Ref value;               // the value of the last co_yield, taken by the generator
        bool throwing = false;   // resume with the error indicator set: raise at the co_yield
        bool raised = false;     // the body ended with the error indicator set

        Coro get_return_object() noexcept { return Coro{Handle::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept {
            raised = true;
            try {
                throw;
            } catch (const PyErrorSet&) {
            } catch (const std::bad_alloc&) {
                PyErr_NoMemory();
            } catch (const std::exception& e) {
                PyErr_Format(PyExc_SystemError,
                             "%U: unexpected C++ exception: %s",
                             frame_qualname(),
                             e.what());
            } catch (...) {
                PyErr_Format(PyExc_SystemError, "%U: unexpected C++ exception", frame_qualname());
            }
        }

        PyObject* frame_qualname() const noexcept;

        struct YieldAwaiter {
            promise_type* promise;
            bool await_ready() const noexcept { return false; }
            void await_suspend(Handle) const noexcept {}
            void await_resume() const {
                if (std::exchange(promise->throwing, false)) {
                    throw PyErrorSet();
                }
            }
        };
        YieldAwaiter yield_value(Ref v) noexcept {
            value = std::move(v);
            return {this};
        }

        struct FromAwaiter {
            promise_type* promise;
            Ref iterable;
            bool await_ready();  // starts the delegation; true when the iterable was empty
            void await_suspend(Handle) const noexcept {}
            void await_resume() const {
                if (std::exchange(promise->throwing, false)) {
                    throw PyErrorSet();
                }
            }
        };
        FromAwaiter yield_value(From f) noexcept { return {this, std::move(f.iterable)}; }
    };

    Handle handle;
};

class Local;

/// Instance layout of the generator type; bodies see it as their frame.
struct Frame {
    PyObject_HEAD
    PyObject* func;      // the native function that made this generator
    PyObject* args;      // tuple of the bound arguments
    PyObject* delegate;  // iterator of an active `yield from`, or NULL
    PyObject* name;      // __name__
    PyObject* qualname;  // __qualname__
    PyObject* weakreflist;
    Coro::Handle body;  // the coroutine; NULL once finished
    Local* locals;      // GC-visible locals of the suspended body (intrusive list)
    Frame* next_free;   // link in the list of deallocations put off (gen_dealloc)
    bool started;
    bool running;
    bool finalized;  // the finaliser has run: it runs once, however often the object dies

    /// Argument i of the call, owned by the generator.
    PyObject* arg(std::size_t i) const noexcept {
        return tuple_item(args, static_cast<Py_ssize_t>(i));
    }
    /// A module-level name, looked up now.
    Ref global(PyObject* name_) const {
        auto* f = reinterpret_cast<FuncObject*>(func);
        return lookup_global(f->globals, f->builtins, name_);
    }
};

inline PyObject* Coro::promise_type::frame_qualname() const noexcept {
    return frame->qualname;
}

/// A local of a generator body that the garbage collector can see while the body is suspended.
class Local {
  public:
    explicit Local(Frame& frame, Ref value = {}) noexcept
        : obj_(value.release()), next_(frame.locals), link_(&frame.locals) {
        if (next_ != nullptr) {
            next_->link_ = &next_;
        }
        frame.locals = this;
    }
    ~Local() {
        *link_ = next_;
        if (next_ != nullptr) {
            next_->link_ = link_;
        }
        Py_XDECREF(obj_);
    }
    Local(const Local&) = delete;
    Local& operator=(const Local&) = delete;

    Local& operator=(Ref value) noexcept {
        replace_field(obj_, value.release());
        return *this;
    }
    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    int traverse(visitproc visit, void* arg) const {
        for (const Local* l = this; l != nullptr; l = l->next_) {
            Py_VISIT(l->obj_);
        }
        return 0;
    }

  private:
    PyObject* obj_;
    Local* next_;
    Local** link_;  // the pointer that points at this node
};

/// `next(it)` into a Local: false on exhaustion.
inline bool next(PyObject* it, Local& out) {
    Ref item;
    bool more = next(it, item);
    out = std::move(item);
    return more;
}

namespace detail {

enum class Step { Next, Return, Error };

inline Frame* as_gen(PyObject* self) {
    return reinterpret_cast<Frame*>(self);
}

inline void finish(Frame* g) noexcept {
    if (g->body) {
        Coro::Handle h = std::exchange(g->body, {});
        h.destroy();  // runs the destructors of the body's locals
    }
}

/// Marks a generator running for one send/throw/close, from its first check to its return,
/// not only while the body runs: every call out of the operation (the delegate's send, throw and
/// close and their lookups, building the exception to throw, destructors run by dropping a
/// delegate or the finished body) may reach back into this generator and must find it
/// executing.
class Running {
  public:
    explicit Running(Frame* g) : g_(g) {
        if (g->running) {
            raise(PyExc_ValueError, "generator already executing");
        }
        g->running = true;
    }
    ~Running() { g_->running = false; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

  private:
    Frame* g_;
};

/// Runs the body until its next co_yield or its end. With `throwing`, the error indicator is
/// set and is raised at the paused co_yield. Called only while Running.
inline Step resume(Frame* g, bool throwing, Ref& out) {
    assert(g->running);
    if (!g->body) {  // finished
        return throwing ? Step::Error : Step::Return;
    }
    if (!g->started && throwing) {
        // Nothing of the body has run: the exception leaves a generator that never starts.
        finish(g);
        return Step::Error;
    }
    auto& promise = g->body.promise();
    promise.throwing = throwing;
    g->started = true;
    g->body.resume();
    if (!g->body.done()) {
        out = std::move(promise.value);
        return Step::Next;
    }
    const bool raised = promise.raised;
    finish(g);
    if (!raised) {
        return Step::Return;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        Ref cause = Ref::steal(PyErr_GetRaisedException());
        PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        PyException_SetCause(exc.get(), cause.dup().release());
        PyException_SetContext(exc.get(), cause.release());
        PyErr_SetRaisedException(exc.release());
    }
    return Step::Error;
}

/// Ends an active delegation; the outer body resumes at its `co_yield from`, with the
/// pending error raised there when the delegate failed.
inline Step finish_delegation(Frame* g, Step inner, Ref& out) {
    Py_CLEAR(g->delegate);
    return resume(g, inner == Step::Error, out);
}

/// One step of the delegate with `value` (None means plain next).
inline Step delegate_step(Frame* g, PyObject* value, Ref& out) {
    Ref delegate = Ref::borrow(g->delegate);
    PyObject* result = nullptr;
    PySendResult r = PyIter_Send(delegate.get(), value, &result);
    Ref res = Ref::steal(result);
    if (r == PYGEN_NEXT) {
        out = std::move(res);
        return Step::Next;
    }
    return finish_delegation(g, r == PYGEN_ERROR ? Step::Error : Step::Return, out);
}

inline Step send(Frame* g, PyObject* value, Ref& out) {
    Running running(g);
    // next() and the send slot are entered without the interpreter's recursion accounting, and
    // a native delegate's are reached from delegate_step (PyIter_Send) and from a body's next()
    // the same way: each is one level of it here, so a deep chain of delegating generators ends
    // in RecursionError at the limit, as a chain of Python generators does, instead of
    // overflowing the C stack. throw() and close() reach a delegate through a method call,
    // which the interpreter counts itself.
    RecursionGuard depth("");
    if (g->delegate != nullptr) {
        return delegate_step(g, value, out);
    }
    // A generator closed or thrown into before it started is finished, not "just started".
    if (!g->started && g->body && value != Py_None) {
        raise(PyExc_TypeError, "can't send non-None value to a just-started generator");
    }
    return resume(g, false, out);
}

/// Closes a delegate: its `close` method if it has one (a generator's own close()).
/// Returns false, with the error set, when closing raised.
inline bool close_iter(PyObject* delegate) {
    Ref close = Ref::steal(PyObject_GetAttr(delegate, "close"_n));
    if (!close) {
        // A delegate without close() needs no closing; any other lookup error cannot stop
        // the closing either, so it is reported, not raised.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_WriteUnraisable(delegate);
        }
        clear_if(PyExc_AttributeError);
        return true;
    }
    return static_cast<bool>(Ref::steal(PyObject_CallNoArgs(close.get())));
}

/// The exception a class `typ` stands for with the value `val`, built as the interpreter
/// normalises one: `val` itself when it is an instance of `typ` (or of a subclass), else
/// `typ()`, `typ(*val)` for a tuple or `typ(val)`. NULL, with the error set, when that fails or
/// gives something that is not an exception.
inline Ref normalized(PyObject* typ, PyObject* val) {
    if (val != nullptr && val != Py_None && PyExceptionInstance_Check(val)) {
        const int is_subclass = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(val)), typ);
        if (is_subclass < 0) {
            return Ref();
        }
        if (is_subclass != 0) {
            return Ref::borrow(val);
        }
    }
    Ref exc;
    if (val == nullptr || val == Py_None) {
        exc = Ref::steal(PyObject_CallNoArgs(typ));
    } else if (PyTuple_Check(val)) {
        exc = Ref::steal(PyObject_Call(typ, val, nullptr));
    } else {
        exc = call_or_null(typ, val);
    }
    if (exc && !PyExceptionInstance_Check(exc.get())) {
        PyErr_Format(PyExc_TypeError,
                     "calling %R should have returned an instance of BaseException, not %U",
                     typ,
                     type_name(exc.get()).get());
        return Ref();
    }
    return exc;
}

/// Sets the error indicator to the exception that throw(typ[, val[, tb]]) raises at the paused
/// yield, as the interpreter's generators build it. Arguments that no exception can be made of
/// raise their TypeError to the caller instead (thrown as PyErrorSet, the generator untouched):
/// a `tb` that is neither None nor a traceback, an instance with a separate value, a `typ` that
/// is neither an exception class nor an instance. A class whose construction fails is not such
/// an argument: its error is what is raised at the yield, as `raise typ(val)` would raise it.
inline void set_thrown(PyObject* typ, PyObject* val, PyObject* tb) {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    }
    if (PyExceptionClass_Check(typ)) {
        Ref exc = normalized(typ, val);
        if (!exc) {
            // The construction's own error goes in, with its own traceback, or else `tb`.
            exc = Ref::steal(PyErr_GetRaisedException());
            Ref own = Ref::steal(PyException_GetTraceback(exc.get()));
            if (!own && tb != nullptr) {
                check_int(PyException_SetTraceback(exc.get(), tb));
            }
        } else {
            // The given traceback replaces the exception's own, None included.
            check_int(PyException_SetTraceback(exc.get(), tb != nullptr ? tb : Py_None));
        }
        PyErr_SetRaisedException(exc.release());
        return;
    }
    if (!PyExceptionInstance_Check(typ)) {
        raise_format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %U",
                     type_name(typ).get());
    }
    if (val != nullptr && val != Py_None) {
        raise(PyExc_TypeError, "instance exception may not have a separate value");
    }
    if (tb != nullptr) {
        check_int(PyException_SetTraceback(typ, tb));
    }
    PyErr_SetRaisedException(Py_NewRef(typ));
}

/// PyGen_Check: a generator of a Python function (its type cannot be subclassed).
inline bool is_python_generator(Frame* g, PyObject* obj) {
    return reinterpret_cast<PyObject*>(Py_TYPE(obj)) ==
           state_of(Py_TYPE(reinterpret_cast<PyObject*>(g)))->python_generator;
}

/// A native generator of the same module as `g`.
inline bool is_native_generator(Frame* g, PyObject* obj) {
    return Py_TYPE(obj) == Py_TYPE(reinterpret_cast<PyObject*>(g));
}

inline Step throw_(Frame* g, PyObject* const* args, Py_ssize_t nargs, Ref& out);

/// throw() into a delegate that is a generator, native (of this module) or Python, with the
/// arguments of the outer throw(), without the second deprecation warning that calling the
/// delegate's throw() with two or three arguments would give: the interpreter's generators pass
/// them on to the inner one directly, so one throw() call warns once. Returns the delegate's
/// value, or empty with the error set (StopIteration when it finished).
inline Ref
throw_into_generator(Frame* g, PyObject* delegate, PyObject* const* args, Py_ssize_t nargs) {
    try {
        if (is_native_generator(g, delegate)) {
            // The delegate's own throw step, one level deeper, as its throw() would be.
            RecursionGuard depth("");
            Ref value;
            if (throw_(as_gen(delegate), args, nargs, value) == Step::Return) {
                PyErr_SetNone(PyExc_StopIteration);
            }
            return value;
        }
        if (nargs == 1) {
            return call_method_or_null(delegate, "throw"_n, args[0]);
        }
        // A Python generator gets the exception that the form stands for, built as its own
        // throw() would build it; an argument it would refuse is refused as it would be.
        set_thrown(args[0], args[1], nargs > 2 ? args[2] : nullptr);
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        return call_method_or_null(delegate, "throw"_n, exc);
    } catch (const PyErrorSet&) {
        // Whatever the delegate's throw raised (a refused argument included) ends the
        // delegation, and rises in this body.
        return Ref();
    }
}

inline Step throw_(Frame* g, PyObject* const* args, Py_ssize_t nargs, Ref& out) {
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 ? args[2] : nullptr;
    Running running(g);
    if (g->delegate != nullptr) {
        Ref delegate = Ref::borrow(g->delegate);
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            // Closing the delegate first, then GeneratorExit (or what closing raised) in here.
            Py_CLEAR(g->delegate);
            if (!close_iter(delegate.get())) {
                return resume(g, true, out);
            }
            set_thrown(typ, val, tb);
            return resume(g, true, out);
        }
        Ref result;
        if (is_native_generator(g, delegate.get()) || is_python_generator(g, delegate.get())) {
            result = throw_into_generator(g, delegate.get(), args, nargs);
        } else {
            Ref meth = Ref::steal(PyObject_GetAttr(delegate.get(), "throw"_n));
            if (!meth) {
                if (!clear_if(PyExc_AttributeError)) {
                    throw PyErrorSet();
                }
                // No throw(): the exception rises in this body at its `co_yield from`.
                Py_CLEAR(g->delegate);
                set_thrown(typ, val, tb);
                return resume(g, true, out);
            }
            result = Ref::steal(
                PyObject_Vectorcall(meth.get(), args, static_cast<size_t>(nargs), nullptr));
        }
        if (result) {
            out = std::move(result);
            return Step::Next;
        }
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();  // lint-ok: the delegate finished; its return value is discarded
            return finish_delegation(g, Step::Return, out);
        }
        return finish_delegation(g, Step::Error, out);
    }
    set_thrown(typ, val, tb);
    return resume(g, true, out);
}

/// close(): GeneratorExit at the paused co_yield; an error only when the body did not end by it.
inline void close(Frame* g) {
    Running running(g);
    bool closing_failed = false;
    // Declared after `running`: dropping the delegate may run code that reaches back here.
    Ref delegate = Ref::steal(std::exchange(g->delegate, nullptr));
    if (delegate) {
        closing_failed = !close_iter(delegate.get());
    }
    if (!g->body) {
        if (closing_failed) {
            throw PyErrorSet();
        }
        return;
    }
    if (!g->started) {
        finish(g);
        return;
    }
    if (!closing_failed) {
        PyErr_SetNone(PyExc_GeneratorExit);
    }
    Ref out;
    Step step = resume(g, true, out);
    if (step == Step::Next) {
        raise(PyExc_RuntimeError, "generator ignored GeneratorExit");
    }
    if (step == Step::Error) {
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
            PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();  // lint-ok: the body ended as close() asked
            return;
        }
        throw PyErrorSet();
    }
}

// ---- slots ----

inline PyObject* gen_iternext(PyObject* self) noexcept {
    // Plain exhaustion is NULL with no error set (no StopIteration object is needed), which a
    // pointer-returning guard would take for a bug; so the guarded part reports through `out`.
    Ref out;
    int rc = guard("generator __next__", [&]() -> int {
        Step step = send(as_gen(self), Py_None, out);
        if (step == Step::Error) {
            throw PyErrorSet();
        }
        return step == Step::Next ? 1 : 0;
    });
    return rc == 1 ? out.release() : nullptr;
}

inline PySendResult gen_am_send(PyObject* self, PyObject* arg, PyObject** result) noexcept {
    *result = nullptr;
    int rc = guard("generator send", [&]() -> int {
        Ref out;
        Step step = send(as_gen(self), arg, out);
        if (step == Step::Error) {
            throw PyErrorSet();
        }
        *result = step == Step::Next ? out.release() : Py_NewRef(Py_None);
        return step == Step::Next ? 1 : 0;
    });
    return rc < 0 ? PYGEN_ERROR : (rc == 1 ? PYGEN_NEXT : PYGEN_RETURN);
}

inline PyObject* gen_send(PyObject* self, PyObject* arg) noexcept {
    return guard("generator send", [&]() -> PyObject* {
        Ref out;
        Step step = send(as_gen(self), arg, out);
        if (step == Step::Next) {
            return out.release();
        }
        if (step == Step::Return) {
            PyErr_SetNone(PyExc_StopIteration);
        }
        throw PyErrorSet();
    });
}

inline PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guard("generator throw", [&]() -> PyObject* {
        if (nargs < 1) {
            raise_format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        }
        if (nargs > 3) {
            raise_format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        }
        if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                      "the (type, exc, tb) signature of throw() is deprecated, "
                                      "use the single-arg signature instead.",
                                      1) < 0) {
            throw PyErrorSet();
        }
        Ref out;
        Step step = throw_(as_gen(self), args, nargs, out);
        if (step == Step::Next) {
            return out.release();
        }
        if (step == Step::Return) {
            PyErr_SetNone(PyExc_StopIteration);
        }
        throw PyErrorSet();
    });
}

inline PyObject* gen_close(PyObject* self, PyObject*) noexcept {
    return guard("generator close", [&]() -> PyObject* {
        close(as_gen(self));
        Py_RETURN_NONE;
    });
}

inline void gen_finalize(PyObject* self) noexcept {
    Frame* g = as_gen(self);
    if (std::exchange(g->finalized, true) || !g->body || !g->started) {
        return;
    }
    PyObject* saved = PyErr_GetRaisedException();
    if (!Ref::steal(gen_close(self, nullptr))) {
        PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

inline int gen_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Frame* g = as_gen(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(g->func);
    Py_VISIT(g->args);
    Py_VISIT(g->delegate);
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    if (g->locals != nullptr) {
        return g->locals->traverse(visit, arg);
    }
    return 0;
}

inline int gen_clear(PyObject* self) noexcept {
    Frame* g = as_gen(self);
    finish(g);  // releases the body's locals
    Py_CLEAR(g->func);
    Py_CLEAR(g->args);
    Py_CLEAR(g->delegate);
    // Code that still reaches a cleared generator (a finalizer of its cycle) reads its names as
    // empty, as it would a cleared Python function's, never a NULL.
    clear_names(g->name, g->qualname);
    return 0;
}

/// PyObject_CallFinalizerFromDealloc in the stable ABI: the dying generator lives again (one
/// reference, tracked, since close() may run Python code) while its finaliser runs. False when
/// the finaliser stored it somewhere: it then stays alive as it is.
inline bool finalize_from_dealloc(PyObject* self) noexcept {
    Py_SET_REFCNT(self, 1);
    PyObject_GC_Track(self);
    gen_finalize(self);
    // Drops the temporary reference without running the deallocator again.
    Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
    if (Py_REFCNT(self) != 0) {
        return false;
    }
    PyObject_GC_UnTrack(self);
    return true;
}

/// Frees a generator whose last reference is gone; its weak references die first.
inline void gen_free(PyObject* self) noexcept {
    PyTypeObject* tp = Py_TYPE(self);
    if (as_gen(self)->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    if (finalize_from_dealloc(self)) {
        gen_clear(self);
        // The type is not subclassable, so its tp_free is the GC's.
        PyObject_GC_Del(self);
        Py_DECREF(tp);
    }
}

/// Freeing a generator frees its delegate, which may be a generator with a delegate of its own,
/// and so on: a long chain would recurse once per link and overflow the C stack. So frees nest
/// at most kFreeDepth deep on a thread; a generator freed deeper waits in the thread's list,
/// which the outermost free works off, link by link, at its own depth (what the interpreter's
/// trashcan does for its containers, which the stable ABI does not offer).
inline constexpr int kFreeDepth = 50;

struct PendingFrees {
    int depth = 0;
    Frame* first = nullptr;  // linked through Frame::next_free
};
inline thread_local PendingFrees pending_frees;

inline void gen_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    PendingFrees& pending = pending_frees;
    if (pending.depth >= kFreeDepth) {
        as_gen(self)->next_free = pending.first;
        pending.first = as_gen(self);
        return;
    }
    ++pending.depth;
    gen_free(self);
    if (pending.depth == 1) {
        // The outermost free: those put off (and those they put off in turn) go now.
        while (Frame* g = pending.first) {
            pending.first = g->next_free;
            gen_free(reinterpret_cast<PyObject*>(g));
        }
    }
    --pending.depth;
}

inline PyObject* gen_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<generator object %U at %p>", as_gen(self)->qualname, self);
}

inline PyObject* gen_get_running(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_gen(self)->running);
}
inline PyObject* gen_get_yieldfrom(PyObject* self, void*) noexcept {
    PyObject* d = as_gen(self)->delegate;
    return Py_NewRef(d != nullptr ? d : Py_None);
}
inline PyObject* gen_get_code(PyObject* self, void*) noexcept {
    PyObject* func = as_gen(self)->func;  // NULL once the garbage collector cleared it
    return func != nullptr ? PyObject_GetAttr(func, "__code__"_n) : Py_NewRef(Py_None);
}
inline PyObject* gen_get_frame(PyObject*, void*) noexcept {
    Py_RETURN_NONE;
}
inline PyObject* gen_get_module(PyObject* self, void*) noexcept {
    // The function's __module__ as it is now; a function whose __module__ was deleted reads
    // it as None, and so does its generator.
    PyObject* func = as_gen(self)->func;  // NULL once the garbage collector cleared it
    PyObject* module = func != nullptr ? reinterpret_cast<FuncObject*>(func)->module : nullptr;
    return Py_NewRef(module != nullptr ? module : Py_None);
}

using GenName = StrField<offsetof(Frame, name), "__name__ must be set to a string object">;
using GenQualname =
    StrField<offsetof(Frame, qualname), "__qualname__ must be set to a string object">;

inline PyGetSetDef gen_getset[] = {
    {"__name__", GenName::get, GenName::set, nullptr, nullptr},
    {"__qualname__", GenQualname::get, GenQualname::set, nullptr, nullptr},
    {"__module__", gen_get_module, nullptr, nullptr, nullptr},
    {"gi_running", gen_get_running, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", gen_get_yieldfrom, nullptr, nullptr, nullptr},
    {"gi_code", gen_get_code, nullptr, nullptr, nullptr},
    {"gi_frame", gen_get_frame, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyMemberDef gen_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Frame, weakreflist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

inline PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)),
     METH_FASTCALL,
     nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

inline PyType_Slot gen_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(gen_iternext)},
    {Py_am_send, reinterpret_cast<void*>(gen_am_send)},
    {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
    {Py_tp_getset, gen_getset},
    {Py_tp_members, gen_members},
    {Py_tp_methods, gen_methods},
    {0, nullptr},
};

inline PyType_Spec gen_type_spec = {
    "native_generator",
    sizeof(Frame),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    gen_slots,
};

/// Creates the module's generator type and registers it as a collections.abc.Generator.
inline PyTypeObject* make_generator_type(PyObject* module) {
    Ref type = check(PyType_FromModuleAndSpec(module, &gen_type_spec, nullptr));
    // _collections_abc is loaded at interpreter start-up, so this imports nothing new.
    Ref abc = check(PyImport_ImportModule("_collections_abc"));
    Ref generator = getattr(abc, "Generator"_n);
    call_method(generator, "register"_n, type);
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace detail

inline bool Coro::promise_type::FromAwaiter::await_ready() {
    Ref it = iter(iterable);
    iterable.reset();
    Ref first = Ref::steal(PyIter_Next(it.get()));
    if (!first) {
        clear_if(PyExc_StopIteration);  // any other error propagates into the body
        return true;                    // nothing to delegate; the return value is discarded
    }
    promise->value = std::move(first);
    replace_field(promise->frame->delegate, it.release());
    return false;
}

/// A generator's __name__ or __qualname__: the function's current one, or the one of its `def`
/// when the function's is missing or not text (the generator's repr and error messages format
/// it as text).
inline Ref name_or(PyObject* current, const char* def_name) {
    if (current != nullptr && PyUnicode_Check(current)) {
        return Ref::borrow(current);
    }
    return check(PyUnicode_InternFromString(def_name));
}

/// The Body of a generator function: binds nothing itself (the function did), makes the
/// generator object that owns the arguments and the suspended coroutine `B`.
template <Coro (*B)(Frame&)>
Ref generator_body(Call& call) {
    FuncObject* f = call.func();
    ModuleState* state = state_of(Py_TYPE(reinterpret_cast<PyObject*>(f)));
    const auto n = static_cast<Py_ssize_t>(f->decl->params.size());
    Ref args = check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        tuple_init(args.get(), i, Py_NewRef(call[static_cast<std::size_t>(i)]));
    }
    Ref name = name_or(f->name, f->decl->name);
    Ref qualname = name_or(f->qualname, f->decl->qualname);
    auto* g = PyObject_GC_New(Frame, state->generator_type);
    if (g == nullptr) {
        throw PyErrorSet();
    }
    g->func = Py_NewRef(reinterpret_cast<PyObject*>(f));
    g->args = args.release();
    g->delegate = nullptr;
    g->name = name.release();
    g->qualname = qualname.release();
    g->weakreflist = nullptr;
    g->body = {};
    g->locals = nullptr;
    g->next_free = nullptr;
    g->started = false;
    g->running = false;
    g->finalized = false;
    Ref gen = Ref::steal(reinterpret_cast<PyObject*>(g));
    Coro coro = B(*g);  // suspended at its start: nothing of the body runs yet
    coro.handle.promise().frame = g;
    g->body = coro.handle;
    PyObject_GC_Track(g);
    return gen;
}

}  // namespace vkrt
