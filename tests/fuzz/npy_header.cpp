// The NPY header scanner on any text.  A header it accepts must survive being
// written by buildNpyHeader and scanned again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "kavil/io/npy.hpp"

using namespace kavil::io;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    NpyHeader header;
    if (!kavil::fuzz::refusal([&] { header = parseNpyHeader(text); }).empty()) return 0;
    std::string written;
    // Thousands of dimensions do not fit a 16-bit header length: refused, not truncated.
    if (!kavil::fuzz::refusal([&] { written = buildNpyHeader(header); }).empty()) return 0;
    FUZZ_CHECK(written.size() % 64 == 0 && written.back() == '\n');
    const NpyHeader again = parseNpyHeader(written.substr(10, written.size() - 11));
    FUZZ_CHECK(again.dtype == header.dtype);
    FUZZ_CHECK(again.fortran_order == header.fortran_order);
    FUZZ_CHECK(again.shape == header.shape);
    return 0;
}
