#pragma once
// A parameter documented as a list of str.  pybind11's std::vector<std::string>
// conversion takes bytes items too and copies every item without a size
// check, so [huge_text] * 10**6 costs Python one pointer an item but C++ a
// full copy an item.  `StrList` takes a sequence of str only (anything else
// raises TypeError) and passes the total size through the allocation guard
// before it copies.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/number_lists.hpp"
#include "kavil/core/allocation_guard.hpp"

namespace kavil::bindings {

struct StrList {
    std::vector<std::string> values;
};

}  // namespace kavil::bindings

namespace pybind11::detail {

template <>
struct type_caster<kavil::bindings::StrList> {
    PYBIND11_TYPE_CASTER(kavil::bindings::StrList, const_name("list[str]"));

    bool load(handle src, bool convert) {
        namespace nl = kavil::bindings::number_lists;
        // Reading the items below runs no Python code.
        const object items = nl::itemTuple(src, convert);
        if (!items) return false;
        const ssize_t count = PyTuple_GET_SIZE(items.ptr());
        uint64_t total = static_cast<uint64_t>(count) * sizeof(std::string);
        for (ssize_t i = 0; i < count; ++i) {
            PyObject* item = PyTuple_GET_ITEM(items.ptr(), i);
            Py_ssize_t size = 0;
            if (!PyUnicode_Check(item) || PyUnicode_AsUTF8AndSize(item, &size) == nullptr) {
                PyErr_Clear();  // lone surrogates have no UTF-8 form
                return false;
            }
            total = kavil::saturatingAdd(total, static_cast<uint64_t>(size));
        }
        kavil::guardAllocation(total, "converting the strings");
        value.values.clear();
        value.values.reserve(static_cast<size_t>(count));
        for (ssize_t i = 0; i < count; ++i) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(items.ptr(), i), &size);
            value.values.emplace_back(data, static_cast<size_t>(size));
        }
        return true;
    }
};

}  // namespace pybind11::detail
