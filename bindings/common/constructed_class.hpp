#pragma once
// pybind11 lets Python allocate an instance without running any C++
// constructor (X.__new__(X)); every method of such an instance then works on
// uninitialised memory and can crash the process.  A class registered through
// constructedClass hands out instances only from a call of the class itself,
// which always goes on to __init__ (or to the binding layer's "No constructor
// defined" error).  Instances the binding layer makes for returned C++ objects
// do not pass through __new__ and are unaffected.
#include <pybind11/pybind11.h>

#include <new>
#include <vector>

namespace kavil::bindings {

namespace py = pybind11;

namespace construction {

// Classes being called on this thread, innermost last.  An entry is cleared
// once its instance exists, so one call of a class yields one instance.
inline std::vector<PyTypeObject*>& pendingCalls() {
    thread_local std::vector<PyTypeObject*> calls;
    return calls;
}

inline PyTypeObject* bindingMetaclass() { return py::detail::get_internals().default_metaclass; }

extern "C" inline PyObject* callClass(PyObject* type, PyObject* args, PyObject* kwargs) {
    auto& calls = pendingCalls();
    try {
        calls.push_back(reinterpret_cast<PyTypeObject*>(type));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    PyObject* instance = bindingMetaclass()->tp_call(type, args, kwargs);
    calls.pop_back();
    return instance;
}

extern "C" inline PyObject* newInstance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    auto& calls = pendingCalls();
    if (calls.empty() || calls.back() != type) {
        PyErr_Format(PyExc_TypeError, "%s instances are created by calling the class", type->tp_name);
        return nullptr;
    }
    calls.back() = nullptr;
    // The binding layer's own allocation, found on the first base not guarded here.
    PyTypeObject* base = type->tp_base;
    while (base->tp_new == &newInstance) base = base->tp_base;
    return base->tp_new(type, args, kwargs);
}

// The binding layer's metaclass with calls of a class recorded; one per module.
inline py::handle guardedMetaclass() {
    static PyObject* meta = [] {
        static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(&callClass)}, {0, nullptr}};
        static PyType_Spec spec = {"kavil.constructed_class_type", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                   slots};
        PyObject* type = PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject*>(bindingMetaclass()));
        if (type == nullptr) throw py::error_already_set();
        return type;
    }();
    return meta;
}

inline void guardNew(PyHeapTypeObject* heap) { heap->ht_type.tp_new = &newInstance; }

}  // namespace construction

// py::class_<T, Options...>(scope, name, extra...) whose instances cannot be
// made without a call of the class.
template <typename T, typename... Options, typename... Extra>
py::class_<T, Options...> constructedClass(py::handle scope, const char* name, const Extra&... extra) {
    return py::class_<T, Options...>(scope, name, py::metaclass(construction::guardedMetaclass()),
                                     py::custom_type_setup(&construction::guardNew), extra...);
}

}  // namespace kavil::bindings
