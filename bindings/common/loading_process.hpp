#pragma once
// The process that first loaded any of the three modules.  They share one
// OpenMP run time but not their symbols, so the record is kept in the
// interpreter's own state dictionary, which a forked child inherits: a module
// imported for the first time in the child still learns that the child is not
// the loading process, and computes on one thread there.
#include <pybind11/pybind11.h>
#include <unistd.h>

#include "kavil/core/omp_team.hpp"

namespace kavil::bindings {

inline void recordLoadingProcess() {
    namespace py = pybind11;
    constexpr const char* kKey = "kavil.loading_process";
    PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state == nullptr) {  // no such dictionary: this module alone
        kavil::recordLoadingProcess(::getpid());
        return;
    }
    auto dict = py::reinterpret_borrow<py::dict>(state);
    if (!dict.contains(kKey)) dict[kKey] = py::int_(::getpid());
    kavil::recordLoadingProcess(dict[kKey].cast<pid_t>());
}

}  // namespace kavil::bindings
