// Test-only module: the shared number casters on their own, so that tests
// reach both of pybind11's overload passes.  `numbers_<t>(x)` converts x
// in the converting pass and returns the numbers as lists; `strict_<t>(x)`
// has a catch-all overload after the numbers one, so it returns "other"
// whenever the caster refuses x in the pass without conversion.
// `set_memory_limit` lets a refusal by the allocation guard be met with small
// sizes.  `raise_interrupted()` throws kavil::Interrupted as a polled loop
// does, outside answeringSignals, for the net every module installs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/number_lists.hpp"
#include "common/signal_hook.hpp"
#include "core/memory_limit_override.hpp"

namespace py = pybind11;
using kavil::bindings::FlatNumberRows;
using kavil::bindings::NumberList;
using kavil::bindings::NumberRows;

namespace {

template <typename T>
const std::vector<T>& contents(const NumberList<T>& numbers) {
    return numbers.values;
}

template <typename T>
const std::vector<std::vector<T>>& contents(const NumberRows<T>& numbers) {
    return numbers.rows;
}

template <typename T>
std::vector<std::vector<T>> contents(const FlatNumberRows<T>& numbers) {
    std::vector<std::vector<T>> rows;
    for (size_t i = 0; i < numbers.size(); ++i) rows.emplace_back(numbers.row(i).begin(), numbers.row(i).end());
    return rows;
}

template <typename Numbers>
void defProbe(py::module_& m, const std::string& suffix) {
    const auto numbers = [](const Numbers& n) { return py::cast(contents(n)); };
    m.def(("numbers_" + suffix).c_str(), numbers);
    m.def(("strict_" + suffix).c_str(), numbers);
    m.def(("strict_" + suffix).c_str(), [](const py::object&) { return py::cast("other"); });
}

}  // namespace

PYBIND11_MODULE(kavil_number_lists_probe, m) {
    kavil::bindings::installSignalHook();
    defProbe<NumberList<float>>(m, "f32");
    defProbe<NumberList<double>>(m, "f64");
    defProbe<NumberList<int8_t>>(m, "i8");
    defProbe<NumberList<int32_t>>(m, "i32");
    defProbe<NumberList<int64_t>>(m, "i64");
    defProbe<NumberList<uint8_t>>(m, "u8");
    defProbe<NumberList<uint32_t>>(m, "u32");
    defProbe<NumberList<uint64_t>>(m, "u64");
    defProbe<NumberRows<float>>(m, "rows_f32");
    defProbe<NumberRows<double>>(m, "rows_f64");
    defProbe<NumberRows<int32_t>>(m, "rows_i32");
    defProbe<NumberRows<uint64_t>>(m, "rows_u64");
    defProbe<FlatNumberRows<float>>(m, "flat_rows_f32");
    defProbe<FlatNumberRows<int64_t>>(m, "flat_rows_i64");
    // The allocation guard's limit, for this module's copy of it only (0: the real one).
    m.def("set_memory_limit", &kavil::setMemoryLimitForTesting);
    m.def("raise_interrupted", [] { throw kavil::Interrupted{}; });
}
