/*
 * Declares the table of function pointers through which the vector kernels are reached, and pins
 * its layout at compile time. getVectorOps hands every caller the single table, which
 * fillVectorOps populates once on first use, so all callers read the same pointers afterwards. The
 * asserts below tie each field to a fixed index: field k must sit at byte k times the size of a
 * function pointer, and the whole struct must be exactly 81 pointers. Adding, removing or
 * reordering a field without updating both the slot list and kVectorOpsSlots therefore stops the
 * build.
 */
#pragma once
// The table of elementary vector kernels shared by the distance matrices, the
// in-place array primitives, the heat kernel and the persistence images.
//
// Every slot gives exactly the result of the plain sequential loop over
// ascending indices, bit for bit, whatever the arrays' overlap: vector
// instructions are used only across independent elements, never to reorder a
// sum.  The slot order is part of the interface and is checked at compile time.
#include <cstddef>
#include <cstdint>

namespace kavil::vector_ops {

// Holds only function pointers, with no default values, so a VectorOps declared as a local
// variable has indeterminate slots until fillVectorOps stores into every one of them.
struct VectorOps {
    // bytes
    void (*copyBytes)(uint8_t* dst, const uint8_t* src, size_t len);
    void (*fillBytes)(uint8_t* dst, int32_t value, size_t len);
    // float64 set
    void (*addF64)(double* a, const double* b, size_t n);
    // The in-place binary kernels write into the first, non-const array and only read the second
    // one.
    void (*subF64)(double* a, const double* b, size_t n);
    void (*mulF64)(double* a, const double* b, size_t n);
    void (*scaleF64)(double* a, double s, size_t n);
    // axpy takes the scalar first, reads x and writes y; fmaF64 below reads a and b and writes c,
    // so its output is the last pointer, unlike the in-place pairs.
    void (*axpyF64)(double alpha, const double* x, double* y, size_t n);
    void (*fmaF64)(const double* a, const double* b, double* c, size_t n);
    // Reductions take const arrays and return one value. By the header's rule each must equal the
    // ascending sequential loop, so a vector kernel may not split a sum into lanes and add the
    // lanes at the end.
    double (*sumF64)(const double* a, size_t n);
    double (*maxF64)(const double* a, size_t n);
    double (*minF64)(const double* a, size_t n);
    double (*dotF64)(const double* a, const double* b, size_t n);
    double (*normF64)(const double* a, size_t n);
    double (*squaredDistanceF64)(const double* a, const double* b, size_t n);
    // Unary kernels overwrite a[0..n) in place.
    void (*absF64)(double* a, size_t n);
    void (*negF64)(double* a, size_t n);
    void (*sqrtF64)(double* a, size_t n);
    void (*expF64)(double* a, size_t n);
    void (*logF64)(double* a, size_t n);
    void (*reluF64)(double* a, size_t n);
    void (*sigmoidF64)(double* a, size_t n);
    void (*tanhF64)(double* a, size_t n);
    void (*elementMinF64)(double* a, const double* b, size_t n);
    void (*elementMaxF64)(double* a, const double* b, size_t n);
    // Both bounds come before the length.
    void (*clampF64)(double* a, double lo, double hi, size_t n);
    // float32 set
    void (*fmaF32)(const float* a, const float* b, float* c, size_t n);
    // The float32 set opens with fmaF32 at slot 25, ahead of addF32, whereas the float64 and
    // second float32 sets place fma after axpy; the asserts hold this order as it stands.
    void (*addF32)(float* a, const float* b, size_t n);
    void (*subF32)(float* a, const float* b, size_t n);
    void (*mulF32)(float* a, const float* b, size_t n);
    void (*scaleF32)(float* a, float s, size_t n);
    void (*axpyF32)(float alpha, const float* x, float* y, size_t n);
    float (*sumF32)(const float* a, size_t n);
    float (*maxF32)(const float* a, size_t n);
    float (*minF32)(const float* a, size_t n);
    float (*dotF32)(const float* a, const float* b, size_t n);
    float (*normF32)(const float* a, size_t n);
    void (*negF32)(float* a, size_t n);
    void (*sqrtF32)(float* a, size_t n);
    void (*expF32)(float* a, size_t n);
    void (*logF32)(float* a, size_t n);
    void (*sigmoidF32)(float* a, size_t n);
    void (*tanhF32)(float* a, size_t n);
    // absF32 follows tanhF32 here, while in the float64 set absF64 comes before negF64.
    void (*absF32)(float* a, size_t n);
    void (*reluF32)(float* a, size_t n);
    void (*elementMinF32)(float* a, const float* b, size_t n);
    void (*elementMaxF32)(float* a, const float* b, size_t n);
    void (*clampF32)(float* a, float lo, float hi, size_t n);
    float (*squaredDistanceF32)(const float* a, const float* b, size_t n);
    // Only this set has euclidean and cosine distance. Together with the different places of fma,
    // relu and abs, this means the second set's fields cannot be found from this set's by adding a
    // fixed offset.
    float (*euclideanDistanceF32)(const float* a, const float* b, size_t n);
    float (*cosineDistanceF32)(const float* a, const float* b, size_t n);
    // The matrix dimensions m and n come last; the non-const pointers, y for gemv and A for ger,
    // are the outputs.
    void (*gemvF32)(float alpha, const float* A, const float* x, float beta, float* y, size_t m, size_t n);
    void (*gerF32)(float alpha, const float* x, const float* y, float* A, size_t m, size_t n);
    // second float32 set
    void (*addF32B)(float* a, const float* b, size_t n);
    void (*subF32B)(float* a, const float* b, size_t n);
    void (*mulF32B)(float* a, const float* b, size_t n);
    void (*scaleF32B)(float* a, float s, size_t n);
    void (*axpyF32B)(float alpha, const float* x, float* y, size_t n);
    void (*fmaF32B)(const float* a, const float* b, float* c, size_t n);
    float (*sumF32B)(const float* a, size_t n);
    float (*maxF32B)(const float* a, size_t n);
    float (*minF32B)(const float* a, size_t n);
    float (*dotF32B)(const float* a, const float* b, size_t n);
    float (*normF32B)(const float* a, size_t n);
    void (*negF32B)(float* a, size_t n);
    void (*sqrtF32B)(float* a, size_t n);
    void (*expF32B)(float* a, size_t n);
    void (*logF32B)(float* a, size_t n);
    void (*reluF32B)(float* a, size_t n);
    void (*sigmoidF32B)(float* a, size_t n);
    void (*tanhF32B)(float* a, size_t n);
    void (*absF32B)(float* a, size_t n);
    void (*elementMinF32B)(float* a, const float* b, size_t n);
    void (*elementMaxF32B)(float* a, const float* b, size_t n);
    void (*clampF32B)(float* a, float lo, float hi, size_t n);
    float (*squaredDistanceF32B)(const float* a, const float* b, size_t n);
    void (*gemvF32B)(float alpha, const float* A, const float* x, float beta, float* y, size_t m, size_t n);
    void (*gerF32B)(float alpha, const float* x, const float* y, float* A, size_t m, size_t n);
    // byte quantisation
    void (*quantizeU8)(const float* x, size_t n, uint32_t bits, uint8_t* q);
    // quantizeU8 reads floats and writes bytes to q; dequantizeU8 reads bytes and writes floats to
    // x. Both take bits between the count and the output.
    void (*dequantizeU8)(const uint8_t* q, size_t n, uint32_t bits, float* x);
    // float64 matrix kernels
    void (*gemvF64)(double alpha, const double* A, const double* x, double beta, double* y, size_t m, size_t n);
    // The float64 matrix kernels sit at slots 79 and 80, after the byte pair, not with the rest of
    // the float64 set at slots 2 to 24.
    void (*gerF64)(double alpha, const double* x, const double* y, double* A, size_t m, size_t n);
};

// Must equal the number of fields and of slot asserts; the size check at the end compares the
// struct against it.
inline constexpr size_t kVectorOpsSlots = 81;

// Slot order is part of the interface: each field sits at its slot index.
#define KAVIL_VECTOR_OPS_SLOT(field, slot) \
    static_assert(offsetof(VectorOps, field) == (slot) * sizeof(void (*)()), #field " is not at slot " #slot)
// Slot 0 is at offset 0, and each later slot lies one pointer width further on; offsetof is valid
// here because the struct holds nothing but pointers.
KAVIL_VECTOR_OPS_SLOT(copyBytes, 0);
KAVIL_VECTOR_OPS_SLOT(fillBytes, 1);
KAVIL_VECTOR_OPS_SLOT(addF64, 2);
KAVIL_VECTOR_OPS_SLOT(subF64, 3);
KAVIL_VECTOR_OPS_SLOT(mulF64, 4);
KAVIL_VECTOR_OPS_SLOT(scaleF64, 5);
KAVIL_VECTOR_OPS_SLOT(axpyF64, 6);
KAVIL_VECTOR_OPS_SLOT(fmaF64, 7);
KAVIL_VECTOR_OPS_SLOT(sumF64, 8);
KAVIL_VECTOR_OPS_SLOT(maxF64, 9);
KAVIL_VECTOR_OPS_SLOT(minF64, 10);
KAVIL_VECTOR_OPS_SLOT(dotF64, 11);
KAVIL_VECTOR_OPS_SLOT(normF64, 12);
KAVIL_VECTOR_OPS_SLOT(squaredDistanceF64, 13);
KAVIL_VECTOR_OPS_SLOT(absF64, 14);
KAVIL_VECTOR_OPS_SLOT(negF64, 15);
KAVIL_VECTOR_OPS_SLOT(sqrtF64, 16);
KAVIL_VECTOR_OPS_SLOT(expF64, 17);
KAVIL_VECTOR_OPS_SLOT(logF64, 18);
KAVIL_VECTOR_OPS_SLOT(reluF64, 19);
KAVIL_VECTOR_OPS_SLOT(sigmoidF64, 20);
KAVIL_VECTOR_OPS_SLOT(tanhF64, 21);
KAVIL_VECTOR_OPS_SLOT(elementMinF64, 22);
KAVIL_VECTOR_OPS_SLOT(elementMaxF64, 23);
KAVIL_VECTOR_OPS_SLOT(clampF64, 24);
// The float64 set ends at slot 24, so the first float32 field follows at 25.
KAVIL_VECTOR_OPS_SLOT(fmaF32, 25);
KAVIL_VECTOR_OPS_SLOT(addF32, 26);
KAVIL_VECTOR_OPS_SLOT(subF32, 27);
KAVIL_VECTOR_OPS_SLOT(mulF32, 28);
KAVIL_VECTOR_OPS_SLOT(scaleF32, 29);
KAVIL_VECTOR_OPS_SLOT(axpyF32, 30);
KAVIL_VECTOR_OPS_SLOT(sumF32, 31);
KAVIL_VECTOR_OPS_SLOT(maxF32, 32);
KAVIL_VECTOR_OPS_SLOT(minF32, 33);
KAVIL_VECTOR_OPS_SLOT(dotF32, 34);
KAVIL_VECTOR_OPS_SLOT(normF32, 35);
KAVIL_VECTOR_OPS_SLOT(negF32, 36);
KAVIL_VECTOR_OPS_SLOT(sqrtF32, 37);
KAVIL_VECTOR_OPS_SLOT(expF32, 38);
KAVIL_VECTOR_OPS_SLOT(logF32, 39);
KAVIL_VECTOR_OPS_SLOT(sigmoidF32, 40);
KAVIL_VECTOR_OPS_SLOT(tanhF32, 41);
KAVIL_VECTOR_OPS_SLOT(absF32, 42);
KAVIL_VECTOR_OPS_SLOT(reluF32, 43);
KAVIL_VECTOR_OPS_SLOT(elementMinF32, 44);
KAVIL_VECTOR_OPS_SLOT(elementMaxF32, 45);
KAVIL_VECTOR_OPS_SLOT(clampF32, 46);
KAVIL_VECTOR_OPS_SLOT(squaredDistanceF32, 47);
KAVIL_VECTOR_OPS_SLOT(euclideanDistanceF32, 48);
KAVIL_VECTOR_OPS_SLOT(cosineDistanceF32, 49);
KAVIL_VECTOR_OPS_SLOT(gemvF32, 50);
KAVIL_VECTOR_OPS_SLOT(gerF32, 51);
// The second float32 set starts at 52, right after gerF32.
KAVIL_VECTOR_OPS_SLOT(addF32B, 52);
KAVIL_VECTOR_OPS_SLOT(subF32B, 53);
KAVIL_VECTOR_OPS_SLOT(mulF32B, 54);
KAVIL_VECTOR_OPS_SLOT(scaleF32B, 55);
KAVIL_VECTOR_OPS_SLOT(axpyF32B, 56);
KAVIL_VECTOR_OPS_SLOT(fmaF32B, 57);
KAVIL_VECTOR_OPS_SLOT(sumF32B, 58);
KAVIL_VECTOR_OPS_SLOT(maxF32B, 59);
KAVIL_VECTOR_OPS_SLOT(minF32B, 60);
KAVIL_VECTOR_OPS_SLOT(dotF32B, 61);
KAVIL_VECTOR_OPS_SLOT(normF32B, 62);
KAVIL_VECTOR_OPS_SLOT(negF32B, 63);
KAVIL_VECTOR_OPS_SLOT(sqrtF32B, 64);
KAVIL_VECTOR_OPS_SLOT(expF32B, 65);
KAVIL_VECTOR_OPS_SLOT(logF32B, 66);
KAVIL_VECTOR_OPS_SLOT(reluF32B, 67);
KAVIL_VECTOR_OPS_SLOT(sigmoidF32B, 68);
KAVIL_VECTOR_OPS_SLOT(tanhF32B, 69);
KAVIL_VECTOR_OPS_SLOT(absF32B, 70);
KAVIL_VECTOR_OPS_SLOT(elementMinF32B, 71);
KAVIL_VECTOR_OPS_SLOT(elementMaxF32B, 72);
KAVIL_VECTOR_OPS_SLOT(clampF32B, 73);
KAVIL_VECTOR_OPS_SLOT(squaredDistanceF32B, 74);
KAVIL_VECTOR_OPS_SLOT(gemvF32B, 75);
KAVIL_VECTOR_OPS_SLOT(gerF32B, 76);
// The byte quantisation pair takes slots 77 and 78.
KAVIL_VECTOR_OPS_SLOT(quantizeU8, 77);
KAVIL_VECTOR_OPS_SLOT(dequantizeU8, 78);
KAVIL_VECTOR_OPS_SLOT(gemvF64, 79);
KAVIL_VECTOR_OPS_SLOT(gerF64, 80);
#undef KAVIL_VECTOR_OPS_SLOT
// With 8-byte function pointers the struct is 648 bytes and slot 80 sits at offset 640. A field
// appended after gerF64 passes every offset assert but fails this size check.
static_assert(sizeof(VectorOps) == kVectorOpsSlots * sizeof(void (*)()), "VectorOps must hold exactly 81 slots");

// The module's one table, filled on first use under a thread-safe one-time
// initialisation; later calls cost one guard check.  Never fails.
const VectorOps& getVectorOps();

// Stores every kernel into its slot.  getVectorOps calls it once.
void fillVectorOps(VectorOps& table);

}  // namespace kavil::vector_ops
