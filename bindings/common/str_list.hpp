#pragma once
// A parameter documented as a list of str.  pybind11's std::vector<std::string>
// conversion takes bytes items too and copies every item without a size
// check, so [huge_text] * 10**6 costs Python one pointer an item but C++ a
// full copy an item, and range(10**15) makes a tuple of 10**15 items first.
// `StrList` takes a sequence of str only (anything else raises TypeError):
// a list or tuple has its total size priced before anything is copied, any
// other sequence or iterable is converted as it is iterated, priced as it grows.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/number_lists.hpp"
#include "kavil/core/allocation_guard.hpp"

namespace kavil::bindings {

struct StrList {
    std::vector<std::string> values;
};

// The heap block of a std::string of `size` bytes beyond its own record;
// none for the short texts it keeps in place (an empty string's capacity:
// 15 bytes in libstdc++, well short of the record's 32).
inline uint64_t textHeapBytes(uint64_t size) noexcept {
    static const uint64_t inPlace = std::string().capacity();
    return size <= inPlace ? 0 : heapBlockBytes(size + 1);
}

}  // namespace kavil::bindings

namespace pybind11::detail {

template <>
struct type_caster<kavil::bindings::StrList> {
    PYBIND11_TYPE_CASTER(kavil::bindings::StrList, const_name("list[str]"));

    bool load(handle src, bool convert) {
        namespace nl = kavil::bindings::number_lists;
        const nl::Source source = nl::sourceOf(src, convert);
        if (source == nl::Source::None) return false;
        value.values.clear();
        nl::Budget budget("converting the strings");
        if (PyList_CheckExact(src.ptr()) || PyTuple_CheckExact(src.ptr())) return loadItems(src, budget);
        return nl::appendIterated(src, source, value.values, budget, [&](handle item) {
            Py_ssize_t size = 0;
            const char* data = utf8(item, size);
            if (data == nullptr) return false;
            const uint64_t bytes = kavil::bindings::textHeapBytes(static_cast<uint64_t>(size));
            budget.acquire(bytes);
            nl::pushBack(value.values,
                         kavil::allocatingFor(budget.what(), bytes,
                                              [&] { return std::string(data, static_cast<size_t>(size)); }),
                         budget);
            return true;
        });
    }

private:
    // A str item's UTF-8 form, or null for anything else and for lone
    // surrogates, which have none.  Runs no Python code; a MemoryError from
    // making the form is raised.
    static const char* utf8(handle item, Py_ssize_t& size) {
        if (!PyUnicode_Check(item.ptr())) return nullptr;
        const char* data = PyUnicode_AsUTF8AndSize(item.ptr(), &size);
        if (data == nullptr) kavil::bindings::clearConversionFailure();
        return data;
    }

    // An exact list or tuple, which reading its str items cannot change:
    // the whole copy is priced before any of it is made.
    bool loadItems(handle items, kavil::bindings::number_lists::Budget& budget) {
        const ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
        uint64_t total = 0;
        for (ssize_t i = 0; i < count; ++i) {
            Py_ssize_t size = 0;
            if (utf8(PySequence_Fast_GET_ITEM(items.ptr(), i), size) == nullptr) return false;
            total = kavil::saturatingAdd(total, kavil::bindings::textHeapBytes(static_cast<uint64_t>(size)));
        }
        budget.plan(
            kavil::saturatingAdd(total, kavil::heapBlockBytes(kavil::saturatingMul(count, sizeof(std::string)))));
        kavil::bindings::number_lists::reserveFor(value.values, static_cast<uint64_t>(count), budget);
        kavil::allocatingFor(budget.what(), total, [&] {
            for (ssize_t i = 0; i < count; ++i) {
                Py_ssize_t size = 0;
                const char* data = utf8(PySequence_Fast_GET_ITEM(items.ptr(), i), size);
                value.values.emplace_back(data, static_cast<size_t>(size));
            }
        });
        return true;
    }
};

}  // namespace pybind11::detail
