#pragma once
// A parameter documented as a dict[str, str].  pybind11's map conversion takes
// bytes keys and values too, which later fail to read back as text; `StrMap`
// takes a dict whose keys and values are all str (anything else raises
// TypeError before the call runs).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <unordered_map>
#include <utility>

#include "common/str_arg.hpp"
#include "common/result_lists.hpp"

namespace kavil::bindings {

using TextMap = std::unordered_map<std::string, std::string>;

struct StrMap {
    TextMap value;
};

// A read-write map field whose setter takes dict[str, str] only; reading it
// gives a new dict (pricedReader), so changing that dict leaves the record
// unchanged.
template <typename Class, typename Record>
Class& defStrMapField(Class& cls, const char* name, TextMap Record::* member) {
    return cls.def_property(name, pricedReader(cls, name, member),
                            [member](Record& r, StrMap map) { r.*member = std::move(map.value); });
}

}  // namespace kavil::bindings

namespace pybind11::detail {

template <>
struct type_caster<kavil::bindings::StrMap> {
    PYBIND11_TYPE_CASTER(kavil::bindings::StrMap, const_name("dict[str, str]"));

    bool load(handle src, bool) {
        if (!src || !PyDict_Check(src.ptr())) return false;
        kavil::bindings::TextMap map;
        make_caster<kavil::bindings::Str> key, item;
        // Only PyUnicode calls run while iterating, so the dict cannot change under us.
        for (auto entry : reinterpret_borrow<dict>(src)) {
            if (!key.load(entry.first, false) || !item.load(entry.second, false)) return false;
            map.emplace(std::move(static_cast<kavil::bindings::Str&>(key).value),
                        std::move(static_cast<kavil::bindings::Str&>(item).value));
        }
        value.value = std::move(map);
        return true;
    }

    static handle cast(const kavil::bindings::StrMap& m, return_value_policy policy, handle parent) {
        return make_caster<kavil::bindings::TextMap>::cast(m.value, policy, parent);
    }
};

}  // namespace pybind11::detail
