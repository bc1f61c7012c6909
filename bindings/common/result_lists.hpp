#pragma once
// Results handed to Python as lists, dicts and tuples of them.  pybind11
// makes them unpriced and reports the heap's refusal while it makes them as
// RuntimeError "Could not allocate list object!" or TypeError "Unable to
// convert function return value to a Python type!", the MemoryError only
// chained.  Here the allocation guard prices a result before any of it is
// made, and a refusal while it is made is a MemoryError naming it.
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/str_arg.hpp"
#include "kavil/core/allocation_guard.hpp"
#include "kavil/core/checked_math.hpp"
#include "kavil/core/signal_check.hpp"

namespace kavil::bindings {

namespace py = pybind11;

namespace result_lists {

// Beside the slot, number and list of allocation_guard.hpp, measured the same
// way on CPython 3.13:
// - an instance of a bound class: 56 bytes in a 64-byte block, beside the
//   heap block of the C++ record it holds (an enum value is one too);
// - a str of n ASCII characters: 41 + n bytes (other texts take up to four
//   bytes a character; results hold few);
// - a dict entry: its share of a table kept between a third and two thirds
//   full, up to 60 bytes.
inline constexpr uint64_t kInstanceBytes = 64;
inline constexpr uint64_t kStrBytes = 41;
inline constexpr uint64_t kDictEntryBytes = 64;

template <typename T>
struct IsComplex : std::false_type {};
template <typename T>
struct IsComplex<std::complex<T>> : std::true_type {};
template <typename T>
struct IsList : std::false_type {};
template <typename T, typename A>
struct IsList<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsDict : std::false_type {};
template <typename K, typename V, typename... Rest>
struct IsDict<std::map<K, V, Rest...>> : std::true_type {};
template <typename K, typename V, typename... Rest>
struct IsDict<std::unordered_map<K, V, Rest...>> : std::true_type {};
template <typename T>
struct IsTuple : std::false_type {};
template <typename A, typename B>
struct IsTuple<std::pair<A, B>> : std::true_type {};
template <typename... T>
struct IsTuple<std::tuple<T...>> : std::true_type {};

// Texts, which reach Python as str.
template <typename T>
constexpr bool kText = std::is_same_v<T, std::string> || std::is_same_v<T, Str> || std::is_same_v<T, RawText>;
// Whether every T takes the same in Python: numbers and records do, texts
// and containers do not.
template <typename T>
constexpr bool kFixedSize = !IsList<T>::value && !IsDict<T>::value && !IsTuple<T>::value && !kText<T>;

// What Python takes for a T of fixed size, with the slot that holds it.
template <typename T>
constexpr uint64_t fixedBytes() noexcept {
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint8_t>)
        return kPythonSlotBytes;  // True, False and ints below 256 are shared
    else if constexpr (std::is_arithmetic_v<T> || IsComplex<T>::value)
        return kPythonNumberBytes;
    else
        return kPythonSlotBytes + kInstanceBytes + heapBlockBytes(sizeof(T));
}

// What Python takes for a list of `count` T.
template <typename T>
constexpr uint64_t listBytes(uint64_t count) noexcept {
    return saturatingAdd(kPythonListBytes, saturatingMul(count, fixedBytes<T>()));
}

// What Python takes for `value` converted, with the slot that holds it.
template <typename T>
uint64_t pythonBytes(const T& value) noexcept {
    if constexpr (kFixedSize<T>) {
        return fixedBytes<T>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return saturatingAdd(kPythonSlotBytes, heapBlockBytes(saturatingAdd(kStrBytes, value.size())));
    } else if constexpr (kText<T>) {
        return pythonBytes(value.value);
    } else if constexpr (IsList<T>::value) {
        using Item = typename T::value_type;
        if constexpr (kFixedSize<Item>) {
            return listBytes<Item>(value.size());
        } else {
            uint64_t total = kPythonListBytes;
            for (const Item& item : value) total = saturatingAdd(total, pythonBytes(item));
            return total;
        }
    } else if constexpr (IsDict<T>::value) {
        // An entry's key and value sit in the table, not in slots of their own.
        constexpr uint64_t kPairSlots = 2 * kPythonSlotBytes;
        uint64_t total = kPythonListBytes;
        for (const auto& [key, item] : value)
            total = saturatingAdd(
                total, saturatingAdd(saturatingAdd(pythonBytes(key), pythonBytes(item)), kDictEntryBytes - kPairSlots));
        return total;
    } else {
        return std::apply(
            [](const auto&... items) {
                uint64_t total = kPythonListBytes;
                ((total = saturatingAdd(total, pythonBytes(items))), ...);
                return total;
            },
            value);
    }
}

}  // namespace result_lists

// build(), which makes the Python objects of `what` (`bytes`, which the guard
// has let through): where Python or the heap refuses their memory all the
// same, a MemoryError naming `what` rather than the RuntimeError or TypeError
// pybind11 reports, and Python's own MemoryError is dropped, not chained.
// Other errors pass as they are.
template <typename Build>
auto convertingFor(std::string_view what, uint64_t bytes, Build&& build) -> decltype(build()) {
    const auto pythonRefused = [] { return PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_MemoryError); };
    try {
        auto made = std::forward<Build>(build)();
        // A caster's null handle: the error is pending.
        if constexpr (std::is_base_of_v<py::handle, decltype(made)>) {
            if (!made && pythonRefused()) throw std::bad_alloc();
        }
        return made;
    } catch (const AllocationError&) {
        throw;
    } catch (const std::bad_alloc&) {
    } catch (const py::error_already_set& e) {
        if (!e.matches(PyExc_MemoryError)) throw;
    } catch (const std::runtime_error&) {  // pybind11's own, with Python's MemoryError pending
        if (!pythonRefused()) throw;
    }
    PyErr_Clear();
    throw AllocationFailed(what, bytes);
}

// A new Python object made for `what` (`bytes`): a null one with Python's
// MemoryError pending becomes a MemoryError naming `what`; any other error
// is raised.
template <typename Object>
Object madeFor(PyObject* made, std::string_view what, uint64_t bytes) {
    return convertingFor(what, bytes, [&] {
        if (made == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<Object>(made);
    });
}

// New Python bytes of `size` for `what`, priced, left for the caller to fill.
inline py::bytes newBytes(uint64_t size, std::string_view what) {
    guardAllocation(size, what);
    return madeFor<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(size)), what, size);
}

// New Python bytes holding `data`, priced as `what`, copied in blocks that
// each ask the signal hook first: for a call run through answeringSignals.
inline py::bytes bytesCheckingSignals(std::span<const uint8_t> data, std::string_view what) {
    py::bytes out = newBytes(data.size(), what);
    copyCheckingSignals(PyBytes_AS_STRING(out.ptr()), data.data(), data.size());
    return out;
}

// The guard, then build() under convertingFor.
template <typename Build>
auto guardedConversion(std::string_view what, uint64_t bytes, Build&& build) -> decltype(build()) {
    guardAllocation(bytes, what);
    return convertingFor(what, bytes, std::forward<Build>(build));
}

// `value` converted as pybind11 converts it, priced first.
template <typename T>
py::handle castPriced(T&& value, std::string_view what, py::return_value_policy policy, py::handle parent) {
    return guardedConversion(what, result_lists::pythonBytes(value), [&] {
        return py::detail::make_caster<std::remove_cvref_t<T>>::cast(std::forward<T>(value), policy, parent);
    });
}

// A result (or a reference to one, `T` a const reference) converted through
// castPriced under the name `what`; signatures show it as its `T`.
template <typename T>
struct PricedResult {
    T value;
    std::string_view what;
};

// `f` returning its result as a PricedResult named "the result of `name`",
// with the same parameters, so pybind11 shows the same signature.  `f` is a
// function, a member function or a lambda.
template <typename R, typename... A>
auto pricedResult(R (*f)(A...), std::string_view name) {
    return [f, what = "the result of " + std::string(name)](A... args) {
        return PricedResult<R>{f(std::forward<A>(args)...), what};
    };
}

template <typename R, typename C, typename... A>
auto pricedResult(R (C::*f)(A...) const, std::string_view name) {
    return [f, what = "the result of " + std::string(name)](const C& self, A... args) {
        return PricedResult<R>{(self.*f)(std::forward<A>(args)...), what};
    };
}

template <typename R, typename C, typename... A>
auto pricedResult(R (C::*f)(A...), std::string_view name) {
    return [f, what = "the result of " + std::string(name)](C& self, A... args) {
        return PricedResult<R>{(self.*f)(std::forward<A>(args)...), what};
    };
}

namespace result_lists {

template <typename F, typename R, typename L, typename... A>
auto pricedCall(F f, R (L::*)(A...) const, std::string_view name) {
    return [f = std::move(f), what = "the result of " + std::string(name)](A... args) {
        return PricedResult<R>{f(std::forward<A>(args)...), what};
    };
}

}  // namespace result_lists

template <typename F>
auto pricedResult(F f, std::string_view name) {
    return result_lists::pricedCall(std::move(f), &F::operator(), name);
}

// A copy of `items` for Python, priced with what each holds beyond its
// record (`held(item)`), then handed over as a PricedResult named `what`.
template <typename T, typename Held>
PricedResult<std::vector<T>> pricedCopy(const std::vector<T>& items, std::string_view what, Held held) {
    uint64_t bytes = heapBlockBytes(saturatingMul(items.size(), sizeof(T)));
    for (const T& item : items) bytes = saturatingAdd(bytes, held(item));
    return {guardedAllocation(bytes, what, [&] { return items; }), what};
}

// "reading Class.field", what a field's getter converts.
template <typename Class>
std::string readingField(const Class& cls, const char* name) {
    return "reading " + py::str(cls.attr("__name__")).template cast<std::string>() + "." + name;
}

// A field's reader, converting it through castPriced, for def_property
// (which shows its argument as arg0).
template <typename Class, typename Record, typename Field>
auto pricedReader(const Class& cls, const char* name, Field Record::* member) {
    return [member, what = readingField(cls, name)](const Record& r) {
        return PricedResult<const Field&>{r.*member, what};
    };
}

// The same as a method (self), as def_readwrite's getter is; def_property it
// with return_value_policy::reference_internal, as def_readwrite does.
template <typename Class, typename Record, typename Field>
py::cpp_function pricedGetter(const Class& cls, const char* name, Field Record::* member) {
    return py::cpp_function(pricedReader(cls, name, member), py::is_method(cls));
}

// A read-write field read through pricedGetter, whose setter takes what
// pybind11 converts to the field's type, as def_readwrite's does.
template <typename Class, typename Record, typename Field>
Class& defPricedField(Class& cls, const char* name, Field Record::* member) {
    const py::cpp_function set([member](Record& r, const Field& value) { r.*member = value; }, py::is_method(cls));
    return cls.def_property(name, pricedGetter(cls, name, member), set, py::return_value_policy::reference_internal);
}

}  // namespace kavil::bindings

namespace pybind11::detail {

template <typename T>
struct type_caster<kavil::bindings::PricedResult<T>> {
    static constexpr auto name = make_caster<std::remove_cvref_t<T>>::name;

    static handle cast(kavil::bindings::PricedResult<T>&& result, return_value_policy policy, handle parent) {
        return kavil::bindings::castPriced(std::forward<T>(result.value), result.what, policy, parent);
    }
};

}  // namespace pybind11::detail
