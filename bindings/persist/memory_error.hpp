#pragma once
// kavil_persist.PersistenceMemoryError: what a computation that runs out of
// memory raises in Python, a MemoryError and a RuntimeError alike, so that
// callers who caught RuntimeError before it existed still catch it.
#include <pybind11/pybind11.h>

#include <stdexcept>

#include "kavil/persistence/types.hpp"

namespace kavil::bindings {

namespace py = pybind11;

// Thrown by the bindings for a failure with code PH_ABORT (a computation that
// raised a standard exception, in practice for want of memory: its message
// says what was needed); translated into PersistenceMemoryError.
class PersistenceMemoryFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed persistence result: PersistenceMemoryError for PH_ABORT,
// RuntimeError with the message otherwise.
[[noreturn]] inline void throwPersistenceFailure(const ErrorInfo& error) {
    if (error.code == persistence::PH_ABORT) throw PersistenceMemoryFailure(error.message);
    throw std::runtime_error(error.message);
}

}  // namespace kavil::bindings
