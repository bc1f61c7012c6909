#pragma once
// pybind11 answers arguments that match no signature with a TypeError that
// quotes the repr of every argument: about four characters a byte of a bytes
// object, so a 300 MB bytes passed where a bytearray is taken costs over a
// gigabyte of text, and the kernel kills a process in a container over a
// wrong argument type.  `BoundedArguments`, an attribute for def, keeps
// pybind11's message where every repr is short; where one is not, it raises
// the same TypeError itself, the long arguments given by their type and
// size ("<bytes of 300000000 bytes>"), followed by a hint for the caller.
// For functions and methods without overloads: the TypeError ends the call.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kavil::bindings {

namespace py = pybind11;

struct BoundedArguments {
    const char* hint;  // what to pass instead, closing the message
};

namespace bounded_arguments {

// The longest repr quoted in full; longer ones are described.
inline constexpr size_t kQuoted = 1024;
// Reprs that may be up to this long are made to be measured: short enough
// never to matter, at four bytes a character.
inline constexpr size_t kMeasured = 16 * kQuoted;
// What an object of another type counts for in a container.
inline constexpr size_t kOther = 80;
// Nested containers deeper than this count as too long.
inline constexpr int kDepth = 8;

inline bool ownRepr(PyObject* obj, PyTypeObject& type) { return Py_TYPE(obj)->tp_repr == type.tp_repr; }

// Decimal digits of an int, with its sign: at most 8 / 3 a byte of it
// (log10(256) < 8 / 3), plus two.
inline size_t intDigits(PyObject* obj) {
    const py::ssize_t bytes = PyLong_AsNativeBytes(obj, nullptr, 0, Py_ASNATIVEBYTES_DEFAULTS);
    if (bytes < 0) {
        PyErr_Clear();
        return SIZE_MAX;
    }
    return static_cast<size_t>(bytes) * 8 / 3 + 2;
}

// Characters a str's repr may take for each of its own: \xNN, \uNNNN or
// \UNNNNNNNN at most, by the widest character it holds.
inline size_t strCharBound(PyObject* obj) {
    switch (PyUnicode_KIND(obj)) {
        case PyUnicode_1BYTE_KIND: return 4;
        case PyUnicode_2BYTE_KIND: return 6;
        default: return 10;
    }
}

// The length of buffer data `obj` exports, or -1 where it exports none.
inline py::ssize_t bufferBytes(PyObject* obj) {
    if (PyObject_CheckBuffer(obj) == 0) return -1;
    Py_buffer view;
    // Strides allowed: a contiguous exporter serves the request as well.
    if (PyObject_GetBuffer(obj, &view, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return -1;
    }
    const py::ssize_t bytes = view.len;
    PyBuffer_Release(&view);
    return bytes;
}

// The number of items of a sized object, or -1.  A __len__ of Python's may
// run here, as repr would run Python's __repr__; its errors are dropped.
inline py::ssize_t sizeOf(PyObject* obj) {
    const py::ssize_t size = PyObject_Size(obj);
    if (size < 0) PyErr_Clear();
    return size;
}

// An upper bound on len(repr(obj)) where that is at most `budget`, else
// more than `budget`.  Exact types and subclasses that keep the builtin
// repr are bounded by their sizes and, for containers, their items; other
// objects count as kOther, unless their buffer or length alone is over the
// budget.  Runs no __repr__; a __len__ or __buffer__ of Python's may run,
// and change a container while it is read: its size is read afresh each
// step and every item held while it is bounded.
inline size_t reprBound(PyObject* obj, size_t budget, int depth = 0) {
    const size_t over = budget + 1;
    const auto sizeBound = [&](size_t count, size_t each, size_t extra) {
        return count > (budget - std::min(budget, extra)) / each ? over : count * each + extra;
    };
    if (obj == Py_None || PyBool_Check(obj)) return 5;
    if (PyLong_Check(obj) && ownRepr(obj, PyLong_Type)) return std::min(intDigits(obj), over);
    if (PyFloat_Check(obj) && ownRepr(obj, PyFloat_Type)) return 24;
    if (PyComplex_Check(obj) && ownRepr(obj, PyComplex_Type)) return 52;
    if (PyBytes_Check(obj) && ownRepr(obj, PyBytes_Type))
        return sizeBound(static_cast<size_t>(PyBytes_GET_SIZE(obj)), 4, 3);
    if (PyByteArray_Check(obj) && ownRepr(obj, PyByteArray_Type))
        return sizeBound(static_cast<size_t>(PyByteArray_GET_SIZE(obj)), 4,
                         5 + std::char_traits<char>::length(Py_TYPE(obj)->tp_name));
    if (PyUnicode_Check(obj) && ownRepr(obj, PyUnicode_Type))
        return sizeBound(static_cast<size_t>(PyUnicode_GET_LENGTH(obj)), strCharBound(obj), 2);
    const bool list = PyList_Check(obj) && ownRepr(obj, PyList_Type);
    const bool tuple = PyTuple_Check(obj) && ownRepr(obj, PyTuple_Type);
    const bool dict = PyDict_Check(obj) && ownRepr(obj, PyDict_Type);
    const bool set = (PyAnySet_Check(obj) != 0) && (ownRepr(obj, PySet_Type) || ownRepr(obj, PyFrozenSet_Type));
    if (list || tuple || dict || set) {
        if (depth >= kDepth) return over;
        size_t total = 24;  // brackets, "frozenset(...)", a tuple's lone comma
        const auto add = [&](const py::object& item) {
            total += reprBound(item.ptr(), budget, depth + 1) + 2;  // each term at most budget + 1
            return total <= budget;
        };
        if (list || tuple) {
            for (py::ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i)
                if (!add(py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(obj, i)))) return over;
        } else if (dict) {
            PyObject *key = nullptr, *value = nullptr;
            py::ssize_t pos = 0;
            while (PyDict_Next(obj, &pos, &key, &value)) {
                const auto heldKey = py::reinterpret_borrow<py::object>(key);
                const auto heldValue = py::reinterpret_borrow<py::object>(value);
                if (!add(heldKey) || !add(heldValue)) return over;
            }
        } else {
            if (sizeBound(static_cast<size_t>(PySet_GET_SIZE(obj)), 3, 0) > budget) return over;
            const py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(obj));
            if (!iterator) {
                PyErr_Clear();
                return over;
            }
            while (PyObject* item = PyIter_Next(iterator.ptr()))
                if (!add(py::reinterpret_steal<py::object>(item))) return over;
            PyErr_Clear();
        }
        return total;
    }
    const py::ssize_t bytes = bufferBytes(obj);
    if (bytes > 0 && static_cast<size_t>(bytes) > budget) return over;
    const py::ssize_t size = bytes < 0 ? sizeOf(obj) : -1;
    if (size > 0 && static_cast<size_t>(size) > budget) return over;
    return kOther;
}

inline std::string counted(py::ssize_t count, const char* unit) {
    return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

// "<bytes of 300000000 bytes>", "<list of 10 items>", "<Widget object>".
inline std::string described(PyObject* obj) {
    const std::string type = Py_TYPE(obj)->tp_name;
    if (PyUnicode_Check(obj)) return "<" + type + " of " + counted(PyUnicode_GET_LENGTH(obj), "character") + ">";
    const py::ssize_t bytes = bufferBytes(obj);
    if (bytes >= 0) return "<" + type + " of " + counted(bytes, "byte") + ">";
    const py::ssize_t size = sizeOf(obj);
    if (size >= 0) return "<" + type + " of " + counted(size, "item") + ">";
    return "<" + type + " object>";
}

// repr(obj) where it is at most kQuoted long, else its description; an
// error in __repr__ reads as pybind11 reads it.
inline std::string quoted(PyObject* obj, bool& shortened) {
    if (reprBound(obj, kMeasured) <= kMeasured) {
        const py::object text = py::reinterpret_steal<py::object>(PyObject_Repr(obj));
        if (!text) {
            PyErr_Clear();
            return "<repr raised Error>";
        }
        py::ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &length);
        if (utf8 == nullptr) {
            PyErr_Clear();
        } else if (PyUnicode_GET_LENGTH(text.ptr()) <= static_cast<py::ssize_t>(kQuoted)) {
            return {utf8, static_cast<size_t>(length)};
        }
    }
    shortened = true;
    return described(obj);
}

using Impl = py::handle (*)(py::detail::function_call&);

struct Bounded {
    const py::detail::function_record* record;
    Impl impl;  // pybind11's own
    const char* hint;
};

// The functions given the attribute, in this module; read under the GIL.
inline std::vector<Bounded>& boundedFunctions() {
    static std::vector<Bounded> functions;
    return functions;
}

// pybind11's own call; where it matched no argument and an argument's repr
// is long, the TypeError that pybind11 would raise, with that argument
// described.
inline py::handle boundedCall(py::detail::function_call& call) {
    const auto& functions = boundedFunctions();
    const auto self =
        std::find_if(functions.begin(), functions.end(), [&](const Bounded& f) { return f.record == &call.func; });
    py::handle result = self->impl(call);
    if (result.ptr() != PYBIND11_TRY_NEXT_OVERLOAD) return result;
    bool allShort = true;
    for (size_t i = 0; i < call.args.size() && allShort; ++i)
        allShort = reprBound(call.args[i].ptr(), kQuoted) <= kQuoted;
    if (allShort) return result;
    bool shortened = false;
    std::string invoked;
    for (size_t i = 0; i < call.args.size(); ++i) {
        if (i > 0) invoked += ", ";
        invoked += quoted(call.args[i].ptr(), shortened);
    }
    if (!shortened) return result;  // pybind11 quotes them all, as short as they are
    throw py::type_error(std::string(call.func.name) +
                         "(): incompatible function arguments. The following argument types are supported:\n    1. " +
                         call.func.signature + "\n\nInvoked with: " + invoked + "\n\n" + self->hint);
}

}  // namespace bounded_arguments

}  // namespace kavil::bindings

namespace pybind11::detail {

template <>
struct process_attribute<kavil::bindings::BoundedArguments>
    : process_attribute_default<kavil::bindings::BoundedArguments> {
    static void init(const kavil::bindings::BoundedArguments& bounded, function_record* r) {
        namespace ba = kavil::bindings::bounded_arguments;
        ba::boundedFunctions().push_back({r, r->impl, bounded.hint});
        r->impl = &ba::boundedCall;
    }
};

}  // namespace pybind11::detail
