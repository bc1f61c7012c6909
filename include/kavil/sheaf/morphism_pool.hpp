#pragma once
// One growable block of float slots handed out in runs for morphism values,
// all taken back at once by reset().
#include <cstdint>
#include <memory>

namespace kavil::sheaf::morphism {

class MorphismMemoryPool {
public:
    // initialBytes / 4 zero slots (at least one); 0 means 1048576 bytes.
    // Throws std::bad_alloc when the storage exceeds the process's memory.
    explicit MorphismMemoryPool(uint64_t initialBytes);
    ~MorphismMemoryPool();
    MorphismMemoryPool(const MorphismMemoryPool&) = delete;
    MorphismMemoryPool& operator=(const MorphismMemoryPool&) = delete;

    // The first of nnz consecutive slots, valid until the storage next grows.
    // For nnz = 0 the pointer may be the end of the storage.  Grows the
    // storage to max(2 x length, used + nnz) slots when the run does not fit;
    // std::bad_alloc, with nothing changed, when the old and the grown
    // storage together exceed the process's memory.
    float* allocateMorphism(int32_t nnz);
    // Hands every slot back; the storage keeps its size and contents.
    void reset() noexcept;

    uint64_t capacity() const noexcept;  // slots in the storage
    uint64_t used() const noexcept;      // slots handed out since construction or reset

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kavil::sheaf::morphism
