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

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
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

// The same rows stored end to end, for callers that read them as spans: row
// i is values[offsets[i] .. offsets[i + 1]), with no allocation per row.
template <typename T>
struct FlatNumberRows {
    std::vector<T> values;
    std::vector<size_t> offsets{0};

    size_t size() const noexcept { return offsets.size() - 1; }
    std::span<const T> row(size_t i) const noexcept {
        return {values.data() + offsets[i], values.data() + offsets[i + 1]};
    }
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

// Appends the numbers of `seq` (a result of numberSequence) to `out`, after
// the allocation guard unless the caller has already passed the whole size
// through it (the guard asks for the process id, a system call, each time).
template <typename T>
bool appendNumbers(py::handle seq, bool convert, std::vector<T>& out, bool guarded = false) {
    number_buffer::NumberBuffer buffer;
    if (buffer.open(seq, 1)) {
        const size_t base = out.size();
        const auto count = static_cast<uint64_t>(buffer.extent(0));
        if (!guarded) guardAllocation(saturatingAdd(base, count), sizeof(T), 0);
        out.resize(base + static_cast<size_t>(count));
        return number_buffer::castLine(buffer, buffer.line(), convert, out.data() + base);
    }
    if (!guarded) {
        const py::ssize_t length = sequenceLength(seq);
        if (length < 0) return false;
        guardAllocation(saturatingAdd(out.size(), static_cast<uint64_t>(length)), sizeof(T), 0);
    }
    PyObject* fastRaw = PySequence_Fast(seq.ptr(), "expected a sequence");
    if (fastRaw == nullptr) {
        PyErr_Clear();
        return false;
    }
    const py::object fast = py::reinterpret_steal<py::object>(fastRaw);
    const py::ssize_t n = PySequence_Fast_GET_SIZE(fastRaw);
    // Geometric growth: rows stored end to end append to one vector.
    const size_t needed = out.size() + static_cast<size_t>(n);
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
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

// Where loadRows puts the rows of a NumberRows: one vector each.
template <typename T>
struct VectorRowsSink {
    // What a row costs beyond its numbers, in units of T, for the guard.
    static constexpr uint64_t kRowOverhead = sizeof(std::vector<T>) / sizeof(T);
    std::vector<std::vector<T>>& rows;

    void prepare(size_t count, size_t width) { rows.assign(count, std::vector<T>(width)); }
    T* data(size_t i) { return rows[i].data(); }
    void clear(size_t count, size_t) {
        rows.clear();
        rows.reserve(count);
    }
    std::vector<T>& nextRow() { return rows.emplace_back(); }
    void endRow() {}
};

// Where loadRows puts the rows of a FlatNumberRows: end to end.
template <typename T>
struct FlatRowsSink {
    static constexpr uint64_t kRowOverhead = (sizeof(size_t) + sizeof(T) - 1) / sizeof(T);
    FlatNumberRows<T>& rows;

    void prepare(size_t count, size_t width) {
        rows.values.resize(count * width);  // guarded, so the product fits
        rows.offsets.resize(count + 1);
        for (size_t i = 0; i <= count; ++i) rows.offsets[i] = i * width;
    }
    T* data(size_t i) { return rows.values.data() + rows.offsets[i]; }
    void clear(size_t count, size_t numbers) {
        rows.values.clear();
        rows.values.reserve(numbers);
        rows.offsets.assign(1, 0);
        rows.offsets.reserve(count + 1);
    }
    std::vector<T>& nextRow() { return rows.values; }
    void endRow() { rows.offsets.push_back(rows.values.size()); }
};

// Loads a sequence of rows of numbers into `sink`, refusing the whole copy
// before any of it is made when it would not fit in memory.
template <typename T, typename Sink>
bool loadRows(py::handle src, bool convert, Sink sink) {
    number_buffer::NumberBuffer buffer;
    if (buffer.open(src, 2)) {
        const auto count = static_cast<uint64_t>(buffer.extent(0));
        const auto width = static_cast<uint64_t>(buffer.extent(1));
        guardAllocation(saturatingAdd(saturatingMul(count, Sink::kRowOverhead), saturatingMul(count, width)), sizeof(T),
                        0);
        sink.prepare(static_cast<size_t>(count), static_cast<size_t>(width));
        for (size_t i = 0; i < count; ++i)
            if (!number_buffer::castLine(buffer, buffer.row(static_cast<py::ssize_t>(i)), convert, sink.data(i)))
                return false;
        return true;
    }
    const py::object rows = itemTuple(src, convert);
    if (!rows) return false;
    // Every row's length first.
    const py::ssize_t count = PyTuple_GET_SIZE(rows.ptr());
    std::vector<py::object> seqs;
    std::vector<uint64_t> lengths;
    seqs.reserve(static_cast<size_t>(count));
    lengths.reserve(static_cast<size_t>(count));
    uint64_t numbers = 0;
    for (py::ssize_t i = 0; i < count; ++i) {
        py::object seq = numberSequence(PyTuple_GET_ITEM(rows.ptr(), i), convert);
        const py::ssize_t length = seq ? sequenceLength(seq) : -1;
        if (length < 0) return false;
        numbers = saturatingAdd(numbers, static_cast<uint64_t>(length));
        seqs.push_back(std::move(seq));
        lengths.push_back(static_cast<uint64_t>(length));
    }
    const uint64_t overhead = saturatingMul(static_cast<uint64_t>(count), Sink::kRowOverhead);
    guardAllocation(saturatingAdd(overhead, numbers), sizeof(T), 0);
    sink.clear(static_cast<size_t>(count), static_cast<size_t>(numbers));
    for (size_t i = 0; i < seqs.size(); ++i) {
        // An earlier row's __float__ or __index__ may have grown this one, and
        // one grown row listed many times is copied as often.
        const py::ssize_t length = sequenceLength(seqs[i]);
        if (length < 0) return false;
        if (static_cast<uint64_t>(length) > lengths[i]) {
            numbers = saturatingAdd(numbers, static_cast<uint64_t>(length) - lengths[i]);
            guardAllocation(saturatingAdd(overhead, numbers), sizeof(T), 0);
        }
        if (!appendNumbers(seqs[i], convert, sink.nextRow(), true)) return false;
        sink.endRow();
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
        return nl::loadRows<T>(src, convert, nl::VectorRowsSink<T>{value.rows});
    }
};

template <typename T>
struct type_caster<kavil::bindings::FlatNumberRows<T>> {
    PYBIND11_TYPE_CASTER(kavil::bindings::FlatNumberRows<T>, make_caster<std::vector<std::vector<T>>>::name);
    bool load(handle src, bool convert) {
        namespace nl = kavil::bindings::number_lists;
        return nl::loadRows<T>(src, convert, nl::FlatRowsSink<T>{value});
    }
};

}  // namespace pybind11::detail

namespace kavil::bindings {

// A read-write list field whose setter takes what a NumberList argument
// takes; the getter returns a copy, and both keep def_readwrite's signatures.
template <typename Class, typename Record, typename T>
Class& defNumberField(Class& cls, const char* name, std::vector<T> Record::* member) {
    const py::cpp_function get([member](const Record& r) -> const std::vector<T>& { return r.*member; },
                               py::is_method(cls));
    const py::cpp_function set([member](Record& r, NumberList<T> numbers) { r.*member = std::move(numbers.values); },
                               py::is_method(cls));
    return cls.def_property(name, get, set, py::return_value_policy::reference_internal);
}

// The same for a list-of-lists field, through NumberRows.
template <typename Class, typename Record, typename T>
Class& defNumberField(Class& cls, const char* name, std::vector<std::vector<T>> Record::* member) {
    const py::cpp_function get([member](const Record& r) -> const std::vector<std::vector<T>>& { return r.*member; },
                               py::is_method(cls));
    const py::cpp_function set([member](Record& r, NumberRows<T> rows) { r.*member = std::move(rows.rows); },
                               py::is_method(cls));
    return cls.def_property(name, get, set, py::return_value_policy::reference_internal);
}

}  // namespace kavil::bindings
