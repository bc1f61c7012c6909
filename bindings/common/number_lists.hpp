#pragma once
// Python sequences of numbers as std::vector, within what the allocation
// guard lets through.  A list of rows that all alias one Python list
// ([row] * n) costs Python one pointer a row but C++ a full copy a row, and
// range(10**15) is a sequence of a quadrillion ints: both must fail with
// MemoryError, not by the out-of-memory killer, and a conversion never holds
// more than what it stores (items and rows are converted as they are
// iterated, not gathered first).  Accepted inputs and TypeErrors are those of
// pybind11's std::vector conversion; arrays of numbers (ndarray and the like)
// are read in one pass, and exact floats in a list take a direct path, the
// bulk of large lists.  An error raised by the argument's own code that is
// no conversion failure (item_conversion.hpp) propagates as itself, never as
// a refusal.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/item_conversion.hpp"
#include "common/number_buffer.hpp"
#include "common/result_lists.hpp"
#include "common/signal_hook.hpp"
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

// The memory a conversion holds, priced as it grows: whatever would take it
// past the total that the allocation guard has let through goes through the
// guard first, with the new total.  A plan prices a total before anything
// is copied, so that what does not fit is refused before any of it is made.
// `what` names the conversion in a refusal.  A large total is priced against
// what the process has left, which excludes what the conversion already
// holds: so a result that grows as it is iterated keeps room to grow as much
// again, and stops before it passes half of what was left.  Such a total is
// read afresh only once it has grown by a sixteenth, not for every row.
class Budget {
public:
    explicit Budget(std::string_view what = "converting the numbers") noexcept : what_(what) {}

    std::string_view what() const noexcept { return what_; }
    // What the conversion holds now.
    uint64_t held() const noexcept { return held_; }
    void plan(uint64_t bytes) { raise(saturatingAdd(held_, bytes)); }
    void acquire(uint64_t bytes) {
        held_ = saturatingAdd(held_, bytes);
        raise(held_);
    }
    // Whether `bytes` more would pass the guard; if so, a plan or an
    // acquisition of them that follows passes without asking again.
    bool fits(uint64_t bytes) { return priceTo(saturatingAdd(held_, bytes)); }
    void release(uint64_t bytes) noexcept { held_ -= std::min(held_, bytes); }

private:
    bool priceTo(uint64_t total) {
        if (total <= priced_) return true;
        if (total > recheckAt_) {
            room_ = roomFor(total);
            if (total > room_) return false;
            recheckAt_ = total > kFreshReadBytes ? saturatingAdd(total, total / 16) : 0;
        }
        priced_ = total;
        return true;
    }

    void raise(uint64_t total) {
        if (!priceTo(total)) throw AllocationRefused(what_, total, room_);
    }

    std::string_view what_;
    uint64_t priced_ = 0;
    uint64_t held_ = 0;
    uint64_t recheckAt_ = 0;  // totals up to this pass without reading what is left again
    uint64_t room_ = 0;       // what the last reading found
};

// Room for `count` elements in `v`, growing geometrically; the new block is
// priced while the old one still lives.
template <typename T>
void reserveFor(std::vector<T>& v, uint64_t count, Budget& budget) {
    if (count <= v.capacity()) return;
    count = std::max<uint64_t>(count, 2 * static_cast<uint64_t>(v.capacity()));
    const uint64_t block = heapBlockBytes(saturatingMul(count, sizeof(T)));
    budget.acquire(block);
    const uint64_t old = heapBlockBytes(v.capacity() * sizeof(T));
    allocatingFor(budget.what(), budget.held(), [&] { v.reserve(static_cast<size_t>(count)); });
    budget.release(old);
}

// Room for one more element in `v`.
template <typename T>
void reserveOneMore(std::vector<T>& v, Budget& budget) {
    if (v.size() == v.capacity()) reserveFor(v, v.size() + 1, budget);
}

template <typename T>
void pushBack(std::vector<T>& v, T value, Budget& budget) {
    reserveOneMore(v, budget);
    v.push_back(std::move(value));
}

// `count` more elements at the end of `v`, for a cast to fill.
template <typename T>
T* extend(std::vector<T>& v, uint64_t count, Budget& budget) {
    const size_t base = v.size();
    reserveFor(v, saturatingAdd(base, count), budget);
    v.resize(base + static_cast<size_t>(count));
    return v.data() + base;
}

// How pybind11 converts an object to a std::vector: as a sequence, item by
// item; as the tuple of an iterable's items (generators, sets, dict views),
// in the converting pass only; or not at all.
enum class Source { None, Sequence, Iterable };

inline Source sourceOf(py::handle src, bool convert) {
    if (!py::detail::object_is_convertible_to_std_vector(src)) return Source::None;
    if (PySequence_Check(src.ptr()) != 0) return Source::Sequence;
    return convert ? Source::Iterable : Source::None;
}

// After iterating failed: a MemoryError, an error that is no Exception
// (KeyboardInterrupt from Ctrl-C answered in a sequence's own Python code,
// SystemExit), or any error where `raise`, is raised; any other error
// refuses the argument.
inline bool refuse(bool raise = false) {
    if (raise || PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception))
        throw py::error_already_set();
    PyErr_Clear();
    return false;
}

// After a length failed: a conversion failure refuses a sequence (false),
// and leaves an iterable without one, iterated all the same (true);
// anything else (KeyboardInterrupt, SystemExit, MemoryError, the object's
// own error) is raised.
inline bool lengthMissing(Source source) {
    clearConversionFailure();
    return source == Source::Iterable;
}

// The numbers of an exact list or tuple.  No signals are asked for here: the
// list is finite and already in memory, and a handler run meanwhile could
// change it under the item array read below.
template <typename T>
bool appendListItems(PyObject* seq, bool convert, std::vector<T>& out, Budget& budget) {
    reserveFor(out, saturatingAdd(out.size(), static_cast<uint64_t>(PySequence_Fast_GET_SIZE(seq))), budget);
    py::ssize_t i = 0;
    if constexpr (std::is_floating_point_v<T>) {
        // No Python code runs while exact floats are read, so the item array is stable.
        PyObject** items = PySequence_Fast_ITEMS(seq);
        const py::ssize_t n = PySequence_Fast_GET_SIZE(seq);
        for (; i < n && PyFloat_CheckExact(items[i]); ++i) out.push_back(static_cast<T>(PyFloat_AS_DOUBLE(items[i])));
    }
    // The rest may run __float__ or __index__, which may even change the
    // list: read size and item afresh each step and hold the item meanwhile.
    for (; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        const py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq, i));
        T value;
        if (!loadNumber(item.ptr(), convert, value)) return false;
        pushBack(out, value, budget);
    }
    return true;
}

// Items iterated between two asks for signals.  An iterator written in C
// (map, zip, itertools) runs no Python code that would answer Ctrl-C, and an
// endless one would otherwise be stopped only by running out of memory.
constexpr uint64_t kItemsBetweenPolls = 4096;

// pybind11 makes a tuple of an iterable before it converts an item, so a
// refused item leaves the iterable exhausted, and an error raised while
// exhausting it is raised.  An endless iterator holds nothing here that
// would run out: only Ctrl-C stops it.
inline bool exhaustAndRefuse(py::handle iterator) {
    PythonSignalPoll poll(kItemsBetweenPolls);
    while (PyObject* item = PyIter_Next(iterator.ptr())) {
        Py_DECREF(item);
        poll.step();
    }
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
    return false;
}

// append(item) for every item of `src` (of `source`, not None) as it is
// iterated, so that no item outlives its conversion; false at the first
// item append refuses.  An iterable's errors are raised, as tuple() raises
// them.  Ctrl-C is answered on the way, as the interpreter answers it
// between bytecodes: the handler's exception propagates, never taken for a
// refusal (a handler that returns lets the conversion go on).
template <typename Append>
bool appendEach(py::handle src, Source source, Append append) {
    const bool iterable = source == Source::Iterable;
    const py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(src.ptr()));
    if (!iterator) return refuse(iterable);
    PythonSignalPoll poll(kItemsBetweenPolls);
    while (PyObject* raw = PyIter_Next(iterator.ptr())) {
        const py::object item = py::reinterpret_steal<py::object>(raw);
        if (!append(item)) return iterable ? exhaustAndRefuse(iterator) : false;
        poll.step();
    }
    return PyErr_Occurred() == nullptr || refuse(iterable);
}

// Items of any sequence or iterable other than an exact list or tuple,
// appended to `out` by append(item) as they are iterated.  The length, when
// there is one, sizes `out` at once; items beyond it (a length can be wrong)
// grow it.
template <typename T, typename Append>
bool appendIterated(py::handle src, Source source, std::vector<T>& out, Budget& budget, Append append) {
    const py::ssize_t length = PyObject_Size(src.ptr());
    if (length >= 0)
        reserveFor(out, saturatingAdd(out.size(), static_cast<uint64_t>(length)), budget);
    else if (!lengthMissing(source))
        return false;  // a sequence without a length
    return appendEach(src, source, append);
}

// Appends the numbers of `src` (of `source`, not None) to `out`.
template <typename T>
bool appendNumbers(py::handle src, Source source, bool convert, std::vector<T>& out, Budget& budget) {
    number_buffer::NumberBuffer buffer;
    if (buffer.open(src, 1))
        return number_buffer::castLine(buffer.form(), buffer.line(), convert,
                                       extend(out, static_cast<uint64_t>(buffer.extent(0)), budget));
    if (PyList_CheckExact(src.ptr()) || PyTuple_CheckExact(src.ptr()))
        return appendListItems(src.ptr(), convert, out, budget);
    return appendIterated(src, source, out, budget, [&](py::handle item) {
        T value;
        if (!loadNumber(item.ptr(), convert, value)) return false;
        pushBack(out, value, budget);
        return true;
    });
}

// Where loadRows puts the rows of a NumberRows: one vector each.
template <typename T>
struct VectorRowsSink {
    std::vector<std::vector<T>>& rows;

    // A row of `length` numbers: its vector in the outer block and its own block.
    static uint64_t rowBytes(uint64_t length) {
        return saturatingAdd(sizeof(std::vector<T>), heapBlockBytes(saturatingMul(length, sizeof(T))));
    }
    void reset() { rows.clear(); }
    void prepare(size_t count, size_t width) { rows.assign(count, std::vector<T>(width)); }
    T* data(size_t i) { return rows[i].data(); }
    void reserve(uint64_t count, uint64_t, Budget& budget) { reserveFor(rows, count, budget); }
    std::vector<T>& nextRow(Budget& budget) {
        reserveOneMore(rows, budget);
        return rows.emplace_back();
    }
    void endRow(Budget&) {}
};

// Where loadRows puts the rows of a FlatNumberRows: end to end.
template <typename T>
struct FlatRowsSink {
    FlatNumberRows<T>& rows;

    static uint64_t rowBytes(uint64_t length) {
        return saturatingAdd(sizeof(size_t), saturatingMul(length, sizeof(T)));
    }
    void reset() {
        rows.values.clear();
        rows.offsets.assign(1, 0);
    }
    void prepare(size_t count, size_t width) {
        rows.values.resize(count * width);  // priced, so the product fits
        rows.offsets.resize(count + 1);
        for (size_t i = 0; i <= count; ++i) rows.offsets[i] = i * width;
    }
    T* data(size_t i) { return rows.values.data() + rows.offsets[i]; }
    void reserve(uint64_t count, uint64_t numbers, Budget& budget) {
        reserveFor(rows.offsets, saturatingAdd(count, 1), budget);
        reserveFor(rows.values, numbers, budget);
    }
    std::vector<T>& nextRow(Budget&) { return rows.values; }
    void endRow(Budget& budget) { pushBack(rows.offsets, rows.values.size(), budget); }
};

// The length a row declares (0 for an iterator, which has none), or -1 when
// the row is refused (not a sequence, or a sequence without a length).
inline py::ssize_t declaredLength(py::handle row, Source source) {
    if (source == Source::None) return -1;
    if (PyList_CheckExact(row.ptr()) || PyTuple_CheckExact(row.ptr())) return PySequence_Fast_GET_SIZE(row.ptr());
    const py::ssize_t length = PyObject_Size(row.ptr());
    if (length >= 0) return length;
    return lengthMissing(source) ? 0 : -1;
}

// The rows of a list when all are NumPy arrays of one form, length and
// stride (the rows of one matrix, list(matrix)): their data are found in the
// first pass, so that the second reads their numbers without the row
// objects.  No Python code runs between the passes, so the data stay where
// they are.  Given up at the first other row, or when it would not fit.
class ArrayRows {
public:
    ArrayRows(py::ssize_t count, Budget& budget) : budget_(budget) {
        bytes_ = heapBlockBytes(saturatingMul(static_cast<uint64_t>(count), sizeof(const char*)));
        active_ = count > 0 && budget.fits(bytes_);
        if (!active_) return;
        budget.acquire(bytes_);
        data_.reserve(static_cast<size_t>(count));
    }
    ~ArrayRows() { giveUp(); }

    // The row's length when it joins, else -1.
    py::ssize_t add(PyObject* row) {
        if (!active_) return -1;
        // A row of the first row's type and dtype object reads as that one did.
        const auto* array = py::detail::array_proxy(row);
        if (Py_TYPE(row) != type_ || array->nd != 1 || array->descr != descr_) {
            number_buffer::NumberBuffer buffer;
            if (!data_.empty() || !buffer.open(row, 1) || !buffer.isArray()) {
                giveUp();
                return -1;
            }
            form_ = buffer.form();
            type_ = Py_TYPE(row);
            descr_ = array->descr;
            count_ = array->dimensions[0];
            stride_ = array->strides[0];
        }
        if (array->dimensions[0] != count_ || array->strides[0] != stride_) {
            giveUp();
            return -1;
        }
        data_.push_back(array->data);
        return count_;
    }
    bool active() const noexcept { return active_; }

    template <typename T, typename Sink>
    bool castInto(Sink& sink, bool convert) {
        return number_buffer::visitForm(form_, [&]<typename S, bool Swap>() {
            for (const char* data : data_) {
                T* out = extend(sink.nextRow(budget_), static_cast<uint64_t>(count_), budget_);
                if (!number_buffer::castElements<S, Swap>({data, count_, stride_}, form_.items, convert, out))
                    return false;
                sink.endRow(budget_);
            }
            return true;
        });
    }

    // Leaves the rows to the general way, freeing what they held.
    void giveUp() noexcept {
        if (!active_) return;
        active_ = false;
        std::vector<const char*>().swap(data_);
        budget_.release(bytes_);
    }

private:
    Budget& budget_;
    uint64_t bytes_ = 0;
    bool active_ = false;
    number_buffer::Form form_;
    PyTypeObject* type_ = nullptr;
    PyObject* descr_ = nullptr;
    py::ssize_t count_ = 0;
    py::ssize_t stride_ = 0;
    std::vector<const char*> data_;
};

// Appends `row` to `sink` as its next row; false when the row is refused.
template <typename Sink>
bool appendRow(py::handle row, bool convert, Sink& sink, Budget& budget) {
    const Source source = sourceOf(row, convert);
    if (source == Source::None || !appendNumbers(row, source, convert, sink.nextRow(budget), budget)) return false;
    sink.endRow(budget);
    return true;
}

// Rows from an exact list or tuple: every row's length first, so that the
// whole copy is refused before any of it is made when it would not fit in
// memory.  The rows are then read as a list iterator reads them.
template <typename T, typename Sink>
bool loadRowList(py::handle rows, bool convert, Sink& sink, Budget& budget) {
    const py::ssize_t count = PySequence_Fast_GET_SIZE(rows.ptr());
    ArrayRows arrays(count, budget);
    uint64_t bytes = 0, numbers = 0;
    for (py::ssize_t i = 0; i < count; ++i) {
        PyObject* row = PySequence_Fast_GET_ITEM(rows.ptr(), i);
        py::ssize_t length = arrays.add(row);
        if (length < 0 && (length = declaredLength(row, sourceOf(row, convert))) < 0) return false;
        numbers = saturatingAdd(numbers, static_cast<uint64_t>(length));
        bytes = saturatingAdd(bytes, Sink::rowBytes(static_cast<uint64_t>(length)));
    }
    // The rows' data pointers are worth holding only while the rows fit beside them.
    if (arrays.active() && !budget.fits(bytes)) arrays.giveUp();
    budget.plan(bytes);
    sink.reserve(static_cast<uint64_t>(count), numbers, budget);
    if (arrays.active()) return arrays.castInto<T>(sink, convert);
    // A row's __float__ or __index__ may change the list or grow a later
    // row, and one grown row listed many times is copied as often: size and
    // row are read afresh each step, and growth is priced as it comes.
    for (py::ssize_t i = 0; i < PySequence_Fast_GET_SIZE(rows.ptr()); ++i) {
        const py::object row = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(rows.ptr(), i));
        if (!appendRow(row, convert, sink, budget)) return false;
    }
    return true;
}

// Rows from any other sequence or iterable (a generator, map, set or dict
// view), converted as they are iterated and priced as the result grows, so
// that nothing is gathered first and no row outlives its conversion.  A
// length, where there is one, sizes the rows at once.
template <typename Sink>
bool loadRowsIterated(py::handle src, Source source, bool convert, Sink& sink, Budget& budget) {
    const py::ssize_t count = PyObject_Size(src.ptr());
    if (count >= 0) {
        budget.plan(saturatingMul(static_cast<uint64_t>(count), Sink::rowBytes(0)));
        sink.reserve(static_cast<uint64_t>(count), 0, budget);
    } else if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
        if (source == Source::Iterable) throw py::error_already_set();
        clearConversionFailure();  // a sequence whose length failed: refused
        return false;
    } else {
        PyErr_Clear();  // no length: iterated all the same, as tuple() would
    }
    return appendEach(src, source, [&](py::handle row) { return appendRow(row, convert, sink, budget); });
}

// Loads rows of numbers into `sink`: a two-dimensional array in one pass, a
// list or tuple after pricing all its rows, any other sequence or iterable
// row by row as it is iterated.
template <typename T, typename Sink>
bool loadRows(py::handle src, bool convert, Sink sink) {
    sink.reset();
    Budget budget;
    number_buffer::NumberBuffer buffer;
    if (buffer.open(src, 2)) {
        const auto count = static_cast<uint64_t>(buffer.extent(0));
        const auto width = static_cast<uint64_t>(buffer.extent(1));
        const uint64_t bytes = saturatingMul(count, Sink::rowBytes(width));
        budget.plan(bytes);
        allocatingFor(budget.what(), bytes,
                      [&] { sink.prepare(static_cast<size_t>(count), static_cast<size_t>(width)); });
        // The element type chosen once for the matrix, not once a row.
        return number_buffer::visitForm(buffer.form(), [&]<typename S, bool Swap>() {
            for (size_t i = 0; i < count; ++i)
                if (!number_buffer::castElements<S, Swap>(buffer.row(static_cast<py::ssize_t>(i)), buffer.form().items,
                                                          convert, sink.data(i)))
                    return false;
            return true;
        });
    }
    const Source source = sourceOf(src, convert);
    if (source == Source::None) return false;
    if (PyList_CheckExact(src.ptr()) || PyTuple_CheckExact(src.ptr()))
        return loadRowList<T>(src, convert, sink, budget);
    return loadRowsIterated(src, source, convert, sink, budget);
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
        const nl::Source source = nl::sourceOf(src, convert);
        nl::Budget budget;
        return source != nl::Source::None && nl::appendNumbers(src, source, convert, value.values, budget);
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
// takes; the getter returns a copy, priced (pricedGetter), and both keep
// def_readwrite's signatures.
template <typename Class, typename Record, typename T>
Class& defNumberField(Class& cls, const char* name, std::vector<T> Record::* member) {
    const py::cpp_function set([member](Record& r, NumberList<T> numbers) { r.*member = std::move(numbers.values); },
                               py::is_method(cls));
    return cls.def_property(name, pricedGetter(cls, name, member), set, py::return_value_policy::reference_internal);
}

// The same for a map of lists, through NumberList (the keys convert as pybind11 converts them).
template <typename Class, typename Record, typename Key, typename T>
Class& defNumberField(Class& cls, const char* name, std::map<Key, std::vector<T>> Record::* member) {
    using Lists = std::map<Key, std::vector<T>>;
    const py::cpp_function set(
        [member](Record& r, std::map<Key, NumberList<T>> numbers) {
            Lists lists;
            while (!numbers.empty()) {
                auto entry = numbers.extract(numbers.begin());
                lists.emplace_hint(lists.end(), std::move(entry.key()), std::move(entry.mapped().values));
            }
            r.*member = std::move(lists);
        },
        py::is_method(cls));
    return cls.def_property(name, pricedGetter(cls, name, member), set, py::return_value_policy::reference_internal);
}

// The same for a list-of-lists field, through NumberRows.
template <typename Class, typename Record, typename T>
Class& defNumberField(Class& cls, const char* name, std::vector<std::vector<T>> Record::* member) {
    const py::cpp_function set([member](Record& r, NumberRows<T> rows) { r.*member = std::move(rows.rows); },
                               py::is_method(cls));
    return cls.def_property(name, pricedGetter(cls, name, member), set, py::return_value_policy::reference_internal);
}

}  // namespace kavil::bindings
