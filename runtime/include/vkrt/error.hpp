// vkrt/error.hpp: the one error model. A C++ PyErrorSet means "the Python error indicator is
// set; unwind to the entry point", where guard() turns it into NULL or -1.
//
// Rules of use:
//   * Throw PyErrorSet only with the indicator set: through check(), check_int(), raise() and
//     raise_format(), or right after a C API call that failed.
//   * Every function whose address CPython holds is noexcept and is one `return guard(...)`.
//   * Clean-up happens by RAII while unwinding, as CPython's `bail:` labels do.
//   * To inspect an error, use try_except(); nothing else clears the indicator.
//   * The indicator is the error; PyErrorSet only carries it to the entry point. Where an error
//     is an everyday outcome (a validator's mismatch), a function body may instead return an
//     empty Ref with the indicator set, sparing the unwinding: guard() reads both the same way.
#pragma once

#include "ref.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <pthread.h>
#include <type_traits>

// The thread-stack query below is glibc's pthread_getattr_np + pthread_attr_getstack. glibc 2.32
// and 2.34 gave both new symbol versions when libpthread moved into libc, and a link takes the
// newest, which would make every module need glibc 2.34 (manylinux_2_34). The functions did not
// change (each version is the same code): bind the version every glibc has exported since the
// architecture's first, so the modules run on any glibc of the manylinux policies.
#if defined(__GLIBC__)
#    if defined(__x86_64__)
#        define VKRT_GLIBC_BASE "GLIBC_2.2.5"
#    elif defined(__aarch64__)
#        define VKRT_GLIBC_BASE "GLIBC_2.17"
#    endif
#    ifdef VKRT_GLIBC_BASE
__asm__(".symver pthread_getattr_np,pthread_getattr_np@" VKRT_GLIBC_BASE);
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@" VKRT_GLIBC_BASE);
#        undef VKRT_GLIBC_BASE
#    endif
#endif

namespace vkrt {

/// "A Python error is set." Deliberately not a std::exception, so no generic catch eats it.
struct PyErrorSet final {
    PyErrorSet() noexcept { assert(PyErr_Occurred() != nullptr); }
};

/// Steals p, or throws when p is NULL (a failed C API call).
inline Ref check(PyObject* p) {
    if (p == nullptr) {
        throw PyErrorSet();
    }
    return Ref::steal(p);
}

/// Passes rc through, or throws when it signals failure (negative).
inline int check_int(int rc) {
    if (rc < 0) {
        throw PyErrorSet();
    }
    return rc;
}

/// Sets `type(message)` and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrorSet();
}

/// Sets `type` with a PyUnicode_FromFormat message and throws.
[[noreturn]] inline void raise_format(PyObject* type, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    PyErr_FormatV(type, format, ap);
    va_end(ap);
    throw PyErrorSet();
}

/// Runs an entry point's body and maps its outcome onto CPython's convention: a pointer result
/// becomes NULL on error, an int result -1. A body may also return NULL itself with the error
/// set, which spares a hot error path the cost of C++ unwinding. Anything that is not
/// PyErrorSet is a bug or an allocation failure and is reported instead of unwinding through C
/// frames.
template <class F>
auto guard(const char* where, F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    static_assert(std::is_pointer_v<R> || std::is_same_v<R, int>, "guard returns pointer or int");
    auto failed = []() -> R {
        if constexpr (std::is_pointer_v<R>) {
            return nullptr;
        } else {
            return -1;
        }
    };
    try {
        R result = body();
#ifndef NDEBUG
        if constexpr (std::is_pointer_v<R>) {
            assert((result != nullptr || PyErr_Occurred()) &&
                   "entry point returned NULL without an error");
            assert((result == nullptr || !PyErr_Occurred()) &&
                   "entry point succeeded with an error set");
        }
#endif
        return result;
    } catch (const PyErrorSet&) {
        return failed();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return failed();
    } catch (const std::exception& e) {
        PyErr_Format(PyExc_SystemError, "%s: unexpected C++ exception: %s", where, e.what());
        return failed();
    } catch (...) {
        PyErr_Format(PyExc_SystemError, "%s: unexpected C++ exception", where);
        return failed();
    }
}

namespace detail {
/// Makes `exc` the exception being handled (sys.exception()) for its lifetime, so errors raised
/// by the handler get it as their __context__, as in a Python `except` block.
class HandlingScope {
  public:
    explicit HandlingScope(PyObject* exc) noexcept
        : saved_(Ref::steal(PyErr_GetHandledException())) {
        PyErr_SetHandledException(exc);
    }
    ~HandlingScope() { PyErr_SetHandledException(saved_.get()); }
    HandlingScope(const HandlingScope&) = delete;
    HandlingScope& operator=(const HandlingScope&) = delete;

  private:
    Ref saved_;
};
}  // namespace detail

/// `try: body() except <type>: handler()`. An error that does not match `type` propagates.
/// The handler runs with the caught exception as the one being handled; returns true when the
/// body succeeded. A body may return bool instead of void: false means "a Python error is set",
/// so a guarded step whose failure is the common case need not throw.
template <class Body, class Handler>
bool try_except(PyObject* type, Body&& body, Handler&& handler) {
    try {
        if constexpr (std::is_same_v<decltype(body()), bool>) {
            if (body()) {
                return true;
            }
            assert(PyErr_Occurred());
        } else {
            body();
            return true;
        }
    } catch (const PyErrorSet&) {
    }
    if (!PyErr_ExceptionMatches(type)) {
        throw PyErrorSet();
    }
    Ref caught = Ref::steal(PyErr_GetRaisedException());
    detail::HandlingScope scope(caught.get());
    handler();
    return false;
}

namespace detail {
// Native code that re-enters itself through user objects (a record holding itself, a native
// function called again from the user code it calls) recurses on the C stack, and overflowing
// it would kill the interpreter. Two bounds turn that into a RecursionError at the level that
// crosses them, and the levels above unwind normally:
//  1. Py_EnterRecursiveCall counts levels against the interpreter's C recursion limit, the
//     counter its own C recursion (repr, comparison, pickling) uses.
//  2. A level count does not bound bytes: frames are several times larger under a sanitizer,
//     and a thread may run on a small stack (threading.stack_size). So each level also checks
//     that kStackReserve bytes of the thread's stack (half of a small one) are left, enough
//     for one more level plus the calls it makes, the warnings they emit and the error.

inline constexpr std::uintptr_t kStackReserve = std::uintptr_t{256} * 1024;

/// The calling thread's stack: [low, high), and the floor below which a level refuses to go.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    std::uintptr_t floor = 0;  // 0 when the stack could not be found
    bool asked = false;        // find_stack() has run for this thread
};

inline StackBounds find_stack() noexcept {
    StackBounds bounds;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return bounds;
    }
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > 0) {
        bounds.low = reinterpret_cast<std::uintptr_t>(addr);
        bounds.high = bounds.low + size;
        // What one level calls needs a fixed amount of stack, whatever the stack's size: a
        // small stack (32 KiB is the interpreter's least) keeps half of itself back.
        bounds.floor = bounds.low + std::min<std::uintptr_t>(kStackReserve, size / 2);
    }
    pthread_attr_destroy(&attr);
    return bounds;
}

/// A fact about the calling thread, not interpreter state: found once per thread. Initialised
/// by constant, not by a call, so each read is one thread-local access with no guard.
inline thread_local StackBounds thread_stack;

/// The calling thread's bounds, found on its first call.
[[gnu::noinline]] inline StackBounds& ask_stack(StackBounds& stack) noexcept {
    stack = find_stack();
    stack.asked = true;
    return stack;
}

inline bool stack_exhausted() noexcept {
    StackBounds& stack = thread_stack.asked ? thread_stack : ask_stack(thread_stack);
    const StackBounds bounds = stack;
    const auto sp = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // Running on a stack the thread does not own (a coroutine library's): no byte bound.
    return bounds.floor != 0 && sp >= bounds.low && sp < bounds.high && sp < bounds.floor;
}
}  // namespace detail

/// One level of native recursion for its lifetime: deep or cyclic input ends in RecursionError
/// "maximum recursion depth exceeded<where>" (`where` is the interpreter's suffix form, e.g.
/// " while calling a Python object"), as the same code in Python would, instead of overflowing
/// the C stack. Costs a counter increment and a stack-pointer comparison.
class RecursionGuard {
  public:
    explicit RecursionGuard(const char* where = "") {
        if (detail::stack_exhausted()) {
            raise_format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        }
        if (Py_EnterRecursiveCall(where) != 0) {
            throw PyErrorSet();
        }
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

/// The levels of a recursive definition that native code unrolls into a loop, each held
/// against the interpreter's recursion limit until the loop ends, as the recursive calls would
/// be: input that never bottoms out ends in RecursionError instead of looping for ever. A loop
/// uses no C stack per level, so only the interpreter's count is checked.
class RecursionLevels {
  public:
    RecursionLevels() = default;
    ~RecursionLevels() {
        for (; held_ > 0; --held_) {
            Py_LeaveRecursiveCall();
        }
    }
    RecursionLevels(const RecursionLevels&) = delete;
    RecursionLevels& operator=(const RecursionLevels&) = delete;

    /// One more level; RecursionError (thrown) past the limit.
    void enter(const char* where = "") {
        if (Py_EnterRecursiveCall(where) != 0) {
            throw PyErrorSet();
        }
        ++held_;
    }

  private:
    std::size_t held_ = 0;
};

/// Swallows a pending exception matching `type`: true when one was swallowed, false when none
/// is set. A non-matching error is rethrown.
inline bool clear_if(PyObject* type) {
    if (!PyErr_Occurred()) {
        return false;
    }
    if (!PyErr_ExceptionMatches(type)) {
        throw PyErrorSet();
    }
    PyErr_Clear();
    return true;
}

}  // namespace vkrt
