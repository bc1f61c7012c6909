#pragma once
// A list of values of a bound type (records, enums, texts) taken from
// Python.  pybind11's std::vector conversion reserves what the sequence's
// length says before it converts an item, and makes a tuple of an iterable
// first, so range(10**15), or a list whose __len__ lies, asks the heap for
// petabytes; `ItemList` converts the items as they are iterated, priced as
// the list grows, each with what it holds beyond its own record (`Held`).
// Accepted inputs and TypeErrors are those of pybind11's conversion.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/number_lists.hpp"
#include "common/result_lists.hpp"

namespace kavil::bindings {

// An item that holds nothing beyond its record.
struct NothingHeld {
    template <typename T>
    uint64_t operator()(const T&) const noexcept {
        return 0;
    }
};

template <typename T, typename Held = NothingHeld>
struct ItemList {
    std::vector<T> values;
};

// A read-write list field whose setter takes what an ItemList takes; the
// getter returns a copy, priced (pricedCopy).
template <typename Held = NothingHeld, typename Class, typename Record, typename T>
Class& defItemListField(Class& cls, const char* name, std::vector<T> Record::* member) {
    return cls.def_property(
        name, [member, what = readingField(cls, name)](const Record& r) { return pricedCopy(r.*member, what, Held{}); },
        [member](Record& r, ItemList<T, Held> items) { r.*member = std::move(items.values); });
}

}  // namespace kavil::bindings

namespace pybind11::detail {

template <typename T, typename Held>
struct type_caster<kavil::bindings::ItemList<T, Held>> {
    using List = kavil::bindings::ItemList<T, Held>;
    PYBIND11_TYPE_CASTER(List, make_caster<std::vector<T>>::name);

    bool load(handle src, bool convert) {
        namespace nl = kavil::bindings::number_lists;
        const nl::Source source = nl::sourceOf(src, convert);
        if (source == nl::Source::None) return false;
        value.values.clear();
        nl::Budget budget("converting the list");
        // A list's items too, one at a time: converting an item may run Python code.
        return nl::appendIterated(src, source, value.values, budget, [&](handle item) {
            make_caster<T> conv;
            if (!conv.load(item, convert)) return false;
            budget.acquire(Held{}(cast_op<const T&>(conv)));
            nl::pushBack(value.values, cast_op<T&&>(std::move(conv)), budget);
            return true;
        });
    }
};

}  // namespace pybind11::detail
