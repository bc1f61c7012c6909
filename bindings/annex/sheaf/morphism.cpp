// kavil_annex.sheaf.morphism: sparse morphisms, the slot pool, batched
// application, chain composition and the asynchronous queue.
#include <pybind11/stl.h>

#include <vector>

#include "annex/sheaf/groups.hpp"
#include "common/constructed_class.hpp"
#include "common/number_lists.hpp"
#include "common/result_lists.hpp"
#include "kavil/sheaf/async_morphism_queue.hpp"
#include "kavil/sheaf/morphism_batch.hpp"
#include "kavil/sheaf/morphism_composition.hpp"
#include "kavil/sheaf/morphism_pool.hpp"
#include "kavil/sheaf/sparse_morphism.hpp"

namespace kavil::bindings {

using namespace sheaf::morphism;

// Fills sheaf.morphism, the last of the three submodules that registerSheaf creates.
void registerSheafMorphism(py::module_& m) {
    // The GIL stays held in every call: the list fields may be replaced from
    // Python at any time, freeing the storage a running call reads.
    auto sparse = constructedClass<SparseMorphism>(m, "SparseMorphism");
    // from_dim and to_dim are set independently of the three list fields below; no binding here
    // ties them together.
    sparse.def(py::init<>())
        .def_readwrite("from_dim", &SparseMorphism::from_dim)
        .def_readwrite("to_dim", &SparseMorphism::to_dim);
    // The index and value lists go through defNumberField rather than def_readwrite, so they are
    // exposed the way the other number-list fields in these bindings are.
    defNumberField(sparse, "row_ptr", &SparseMorphism::row_ptr);
    defNumberField(sparse, "col_idx", &SparseMorphism::col_idx);
    // defNumberField returns the class object, which lets apply and apply_simd chain onto it.
    defNumberField(sparse, "values", &SparseMorphism::values)
        .def("apply",
             pricedResult(
                 [](const SparseMorphism& self, const NumberList<float>& input) {
                     // A fresh vector is made on every call; apply writes into it through its
                     // output parameter, and the lambda hands it back by value.
                     std::vector<float> output;
                     self.apply(input.values, output);
                     return output;
                 },
                 "SparseMorphism.apply"),
             py::arg("input"), "Apply the morphism to an input vector")
        .def("apply_simd",
             pricedResult([](const SparseMorphism& self,
                             const NumberList<float>& input) { return applySimdToVector(self, input.values); },
                          "SparseMorphism.apply_simd"),
             py::arg("input"), "Apply the morphism using SIMD instructions");

    // Constructed with a 64-bit initial size, which is 1048576 unless one is given; reset is bound
    // straight to the C++ member with no wrapper.
    constructedClass<MorphismMemoryPool>(m, "MorphismMemoryPool")
        .def(py::init<uint64_t>(), py::arg("initial_size") = uint64_t{1048576}, "Create a morphism memory pool")
        .def(
            "allocate_morphism",
            // The first slot's value; an empty run may sit at the end of the
            // storage, where there is no slot to read (slots are always 0.0).
            [](MorphismMemoryPool& pool, int32_t nnz) {
                // Only a float copy of the first slot crosses to Python: for nnz 3 it returns
                // run[0], and for nnz 0 it returns 0.0 without dereferencing. The pointer itself
                // is never handed out.
                const float* run = pool.allocateMorphism(nnz);
                return nnz == 0 ? 0.0f : *run;
            },
            py::arg("nnz"), "Allocate memory for a morphism with the given number of non-zeros")
        .def("reset", &MorphismMemoryPool::reset, "Reset the pool, freeing all allocations");

    // cache_block_size defaults to 256; add_morphism is bound directly to the C++ member, so its
    // morphism argument converts through pybind11's usual rules.
    constructedClass<BatchedMorphismComputer>(m, "BatchedMorphismComputer")
        .def(py::init<int32_t>(), py::arg("cache_block_size") = int32_t{256}, "Create a batched morphism computer")
        .def("add_morphism", &BatchedMorphismComputer::addMorphism, py::arg("from_stalk"), py::arg("to_stalk"),
             py::arg("morphism"), "Register a morphism between two stalks")
        .def("compute_batch",
             pricedResult(
                 [](const BatchedMorphismComputer& self, const NumberList<int32_t>& stalkOrder,
                    const NumberRows<float>& stalkData) {
                     // computeBatch fills this vector of rows through its output parameter;
                     // stalk_order arrives as a flat integer list, and stalk_data arrives as rows
                     // of floats.
                     std::vector<std::vector<float>> output;
                     self.computeBatch(stalkOrder.values, stalkData.rows, output);
                     return output;
                 },
                 "BatchedMorphismComputer.compute_batch"),
             py::arg("stalk_order"), py::arg("stalk_data"), "Compute a batch of morphism applications");

    // Chains are registered, morphisms added and composed results read back through three separate
    // bindings, so Python decides the order in which they are called.
    constructedClass<MorphismCompositionOptimizer>(m, "MorphismCompositionOptimizer")
        .def(py::init<>(), "Create a morphism composition optimizer")
        .def(
            "register_chain",
            [](MorphismCompositionOptimizer& self, const NumberList<int32_t>& chain) {
                // Only the unwrapped vector reaches registerChain; the call returns nothing, so
                // Python gets None.
                self.registerChain(chain.values);
            },
            py::arg("stalk_chain"), "Register a stalk chain for composition optimization")
        .def("add_morphism", &MorphismCompositionOptimizer::addMorphism, py::arg("from"), py::arg("to"),
             py::arg("morphism"), "Add a morphism to the optimizer")
        .def("get_composed", &MorphismCompositionOptimizer::getComposed, py::arg("from"), py::arg("to"),
             "Get the composed morphism between two stalks");

    // The workers never need the GIL, so stop() and the destructor join them
    // with it held.
    constructedClass<AsyncMorphismQueue>(m, "AsyncMorphismQueue")
        .def(py::init<>(), "Create an async morphism queue")
        .def("start", &AsyncMorphismQueue::start, py::arg("num_workers") = int32_t{2}, "Start worker threads")
        .def("stop", &AsyncMorphismQueue::stop, "Stop worker threads");
}

}  // namespace kavil::bindings
