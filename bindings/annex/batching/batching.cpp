// batching submodule: BatchConfig, MicroBatchProcessor.
#include <pybind11/stl.h>

#include "annex/registrations.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "kavil/batching/micro_batch.hpp"

namespace kavil::bindings {

using batching::BatchConfig;
using batching::MicroBatchProcessor;

// Registers BatchConfig and MicroBatchProcessor on the module m.
void registerBatching(py::module_& m) {
    // BatchConfig exposes six read-write fields. The MicroBatchProcessor bound below is built from
    // two integers rather than from a BatchConfig.
    constructedClass<BatchConfig>(m, "BatchConfig")
        .def(py::init<>())
        .def_readwrite("max_batch_size", &BatchConfig::max_batch_size)
        .def_readwrite("max_wait_time_ms", &BatchConfig::max_wait_time_ms)
        .def_readwrite("min_batch_size", &BatchConfig::min_batch_size)
        .def_readwrite("num_batch_threads", &BatchConfig::num_batch_threads)
        .def_readwrite("max_queue_size", &BatchConfig::max_queue_size)
        .def_readwrite("enable_zero_copy", &BatchConfig::enable_zero_copy);

    // The constructor defaults are batch_size 32 and max_pending 128. submit takes its NumberList
    // by value and moves the vector into the processor, so the converted Python list is not copied
    // a second time. processed, batches_completed and pending are read-only properties.
    constructedClass<MicroBatchProcessor>(m, "MicroBatchProcessor")
        .def(py::init<uint64_t, uint64_t>(), py::arg("batch_size") = 32, py::arg("max_pending") = 128)
        .def(
            "submit",
            [](MicroBatchProcessor& self, NumberList<double> input) { self.submit(std::move(input.values)); },
            py::arg("input"), "Submit a data vector for processing")
        .def("flush_batch", &MicroBatchProcessor::flushBatch, "Flush the current pending batch")
        .def_property_readonly("processed", &MicroBatchProcessor::processed, "Number of items processed")
        .def_property_readonly("batches_completed", &MicroBatchProcessor::batchesCompleted,
                               "Number of batches completed")
        .def_property_readonly("pending", &MicroBatchProcessor::pending, "Number of pending items")
        .def("set_batch_size", &MicroBatchProcessor::setBatchSize, py::arg("batch_size"), "Set the batch size");
}

}  // namespace kavil::bindings
