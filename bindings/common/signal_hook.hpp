#pragma once
// Ctrl-C during a long computation: the library's loops ask the hook
// installed here whether SIGINT has arrived and unwind with
// kavil::Interrupted; the binding then runs Python's handler for it.
#include <pybind11/pybind11.h>

#include <csignal>
#include <cstdint>
#include <exception>

#include "kavil/core/signal_check.hpp"

namespace kavil::bindings {

// Asked on the thread that called in, which holds the GIL.  It runs no Python
// code (PyErr_CheckSignals would run the handlers and the garbage collector,
// whose finalizers could call back into the library mid-computation): it
// only takes the flag that SIGINT arrived, which answeringSignals raises
// again once the computation has unwound.
inline bool sigintArrived() noexcept { return PyGILState_Check() != 0 && PyOS_InterruptOccurred() != 0; }

// SIGINT raised again, for Python's handler to run: whether it raised.
inline bool handlerRaised() {
    PyErr_SetInterruptEx(SIGINT);
    return PyErr_CheckSignals() != 0;
}

// Runs `call`; when its loops stopped for SIGINT, the signal is raised again
// and Python's handler runs: its exception (KeyboardInterrupt by default)
// propagates, and a handler that returns lets `call` run again from the
// start, as if nothing had come.
template <typename Call>
auto answeringSignals(Call&& call) -> decltype(call()) {
    for (;;) {
        try {
            return call();
        } catch (const Interrupted&) {
            if (handlerRaised()) throw pybind11::error_already_set();
        }
    }
}

// The net for an Interrupted that reached the binding layer outside
// answeringSignals, which the default translation would report as "Caught an
// unknown exception!", losing Ctrl-C: Python's handler runs as
// answeringSignals runs it, but the call cannot start again from here, so a
// handler that returns still ends it with KeyboardInterrupt.  Any other
// exception goes on to the next translator.
inline void translateInterrupted(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const Interrupted&) {
        if (!handlerRaised()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
}

// The hook, and the net for the calls of the module that runs this (its own
// translators come before pybind11's default one).
inline void installSignalHook() {
    kavil::installSignalHook(&sigintArrived);
    pybind11::register_local_exception_translator(&translateInterrupted);
}

// A long loop over Python objects (a result's conversion, an intake), where
// Python code may run anyway, asks Python itself once `every` items have
// passed (step(work) counts them), as the interpreter asks between
// bytecodes: the handler runs there, and its exception propagates (a
// handler that returns lets the loop go on).
struct AskPython {
    void operator()() const {
        if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
    }
};
using PythonSignalPoll = PollEvery<AskPython>;

}  // namespace kavil::bindings
