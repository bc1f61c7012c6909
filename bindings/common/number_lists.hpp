#pragma once
// Python sequences of numbers as std::vector, sized against the allocation
// guard before anything is copied.  A list of rows that all alias one Python
// list ([row] * n) costs Python one pointer a row but C++ a full copy a row,
// and range(10**15) is a sequence of a quadrillion ints: both must fail with
// MemoryError, not by the out-of-memory killer.  Accepted inputs and
// TypeErrors are those of pybind11's std::vector conversion; buffers of
// numbers (ndarray and the like) are read in one pass, and exact floats take
// a direct path, the bulk of large lists.
#include <pybind11/stl.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/number_buffer.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"

namespace kavil::bindings {

namespace py = pybind11;

template <typename T>
struct NumberList {
    std::vector<T> values;
};

template <typename T>
struct NumberRows {
    std::vector<std::vector<T>> rows;
};

namespace number_lists {

// What pybind11 would convert to a std::vector, as a sequence: the object
// itself, or (in convert mode) a tuple of a generator's or a set's items.
// A null object for anything else.
inline py::object numberSequence(py::handle src, bool convert) {
    if (!py::detail::object_is_convertible_to_std_vector(src)) return py::object();
    if (PySequence_Check(src.ptr()) != 0) return py::reinterpret_borrow<py::object>(src);
    if (!convert) return py::object();
    return py::tuple(py::reinterpret_borrow<py::iterable>(src));
}

// The items of numberSequence(src) as a tuple: a snapshot whose item array
// no Python code can change.  A null object where there is no such sequence.
inline py::object itemTuple(py::handle src, bool convert) {
    const py::object seq = numberSequence(src, convert);
    if (!seq) return py::object();
    py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(seq.ptr()));
    if (!items) PyErr_Clear();
    return items;
}

// len(seq), or -1 when the sequence has none.
inline py::ssize_t sequenceLength(py::handle seq) {
    const py::ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) PyErr_Clear();
    return n;
}

// Appends the numbers of `seq` (a result of numberSequence) to `out`.
template <typename T>
bool appendNumbers(py::handle seq, bool convert, std::vector<T>& out) {
    number_buffer::NumberBuffer buffer;
    if (buffer.open(seq, 1)) {
        const size_t base = out.size();
        const auto count = static_cast<uint64_t>(buffer.extent(0));
        guardAllocation(saturatingAdd(base, count), sizeof(T), 0);
        out.resize(base + static_cast<size_t>(count));
        return number_buffer::castLine(buffer, buffer.line(), convert, out.data() + base);
    }
    const py::ssize_t length = sequenceLength(seq);
    if (length < 0) return false;
    guardAllocation(saturatingAdd(out.size(), static_cast<uint64_t>(length)), sizeof(T), 0);
    PyObject* fastRaw = PySequence_Fast(seq.ptr(), "expected a sequence");
    if (fastRaw == nullptr) {
        PyErr_Clear();
        return false;
    }
    const py::object fast = py::reinterpret_steal<py::object>(fastRaw);
    const py::ssize_t n = PySequence_Fast_GET_SIZE(fastRaw);
    out.reserve(out.size() + static_cast<size_t>(n));
    py::ssize_t i = 0;
    if constexpr (std::is_floating_point_v<T>) {
        // No Python code runs while exact floats are read, so the item array is stable.
        PyObject** items = PySequence_Fast_ITEMS(fastRaw);
        for (; i < n && PyFloat_CheckExact(items[i]); ++i) out.push_back(static_cast<T>(PyFloat_AS_DOUBLE(items[i])));
    }
    // The rest may run __float__ or __index__, which may even change the
    // list: read size and item afresh each step and hold the item meanwhile.
    for (; i < PySequence_Fast_GET_SIZE(fastRaw); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fastRaw, i));
        py::detail::make_caster<T> conv;
        if (!conv.load(item, convert)) return false;
        out.push_back(py::detail::cast_op<T>(conv));
    }
    return true;
}

}  // namespace number_lists
}  // namespace kavil::bindings

namespace pybind11::detail {

template <typename T>
struct type_caster<kavil::bindings::NumberList<T>> {
    PYBIND11_TYPE_CASTER(kavil::bindings::NumberList<T>, make_caster<std::vector<T>>::name);
    bool load(handle src, bool convert) {
        namespace nl = kavil::bindings::number_lists;
        value.values.clear();
        const object seq = nl::numberSequence(src, convert);
        return seq && nl::appendNumbers(seq, convert, value.values);
    }
};

template <typename T>
struct type_caster<kavil::bindings::NumberRows<T>> {
    PYBIND11_TYPE_CASTER(kavil::bindings::NumberRows<T>, make_caster<std::vector<std::vector<T>>>::name);
    bool load(handle src, bool convert) {
        namespace nl = kavil::bindings::number_lists;
        kavil::bindings::number_buffer::NumberBuffer buffer;
        if (buffer.open(src, 2)) return loadMatrix(buffer, convert);
        const object rows = nl::itemTuple(src, convert);
        if (!rows) return false;
        // Every row's length first: the whole copy is refused before any of it is made.
        const ssize_t count = PyTuple_GET_SIZE(rows.ptr());
        std::vector<object> seqs;
        seqs.reserve(static_cast<size_t>(count));
        uint64_t total = kavil::saturatingMul(static_cast<uint64_t>(count), kRowOverhead);
        for (ssize_t i = 0; i < count; ++i) {
            object seq = nl::numberSequence(PyTuple_GET_ITEM(rows.ptr(), i), convert);
            const ssize_t length = seq ? nl::sequenceLength(seq) : -1;
            if (length < 0) return false;
            total = kavil::saturatingAdd(total, static_cast<uint64_t>(length));
            seqs.push_back(std::move(seq));
        }
        kavil::guardAllocation(total, sizeof(T), 0);
        value.rows.clear();
        value.rows.reserve(static_cast<size_t>(count));
        for (const object& seq : seqs)
            if (!nl::appendNumbers(seq, convert, value.rows.emplace_back())) return false;
        return true;
    }

private:
    static constexpr uint64_t kRowOverhead = sizeof(std::vector<T>) / sizeof(T);

    // A two-dimensional buffer, guarded as the same rows given as lists are.
    bool loadMatrix(const kavil::bindings::number_buffer::NumberBuffer& buffer, bool convert) {
        const auto count = static_cast<uint64_t>(buffer.extent(0));
        const auto width = static_cast<uint64_t>(buffer.extent(1));
        kavil::guardAllocation(kavil::saturatingAdd(kavil::saturatingMul(count, kRowOverhead),
                                                    kavil::saturatingMul(count, width)),
                               sizeof(T), 0);
        value.rows.assign(static_cast<size_t>(count), std::vector<T>(static_cast<size_t>(width)));
        for (size_t i = 0; i < value.rows.size(); ++i)
            if (!kavil::bindings::number_buffer::castLine(buffer, buffer.row(static_cast<ssize_t>(i)), convert,
                                                          value.rows[i].data()))
                return false;
        return true;
    }
};

}  // namespace pybind11::detail

namespace kavil::bindings {

// A read-write list field whose setter takes what a NumberList argument
// takes; the getter returns a copy, and both keep def_readwrite's signatures.
template <typename Class, typename Record, typename T>
Class& defNumberField(Class& cls, const char* name, std::vector<T> Record::*member) {
    const py::cpp_function get([member](const Record& r) -> const std::vector<T>& { return r.*member; },
                               py::is_method(cls));
    const py::cpp_function set([member](Record& r, NumberList<T> numbers) { r.*member = std::move(numbers.values); },
                               py::is_method(cls));
    return cls.def_property(name, get, set, py::return_value_policy::reference_internal);
}

// The same for a list-of-lists field, through NumberRows.
template <typename Class, typename Record, typename T>
Class& defNumberField(Class& cls, const char* name, std::vector<std::vector<T>> Record::*member) {
    const py::cpp_function get(
        [member](const Record& r) -> const std::vector<std::vector<T>>& { return r.*member; }, py::is_method(cls));
    const py::cpp_function set([member](Record& r, NumberRows<T> rows) { r.*member = std::move(rows.rows); },
                               py::is_method(cls));
    return cls.def_property(name, get, set, py::return_value_policy::reference_internal);
}

}  // namespace kavil::bindings
