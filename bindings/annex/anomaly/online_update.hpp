#pragma once
// update_and_detect of the online detectors: the update with a default
// record as its out-parameter, run through answeringSignals so that Ctrl-C
// before the detector changes raises with the detector as it was, and
// returned as (detected, record).  The record is made inside the call, so a
// call run again starts from a default one.
#include <pybind11/pybind11.h>

#include <utility>

#include "common/signal_hook.hpp"

namespace kavil::bindings {

template <typename Record, typename Update>
pybind11::tuple detectedWithRecord(Update&& update) {
    return answeringSignals([&] {
        Record out;
        const bool detected = update(out);
        return pybind11::make_tuple(detected, std::move(out));
    });
}

}  // namespace kavil::bindings
