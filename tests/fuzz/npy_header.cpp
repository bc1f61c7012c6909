// The NPY header reader on any text.  A header it accepts must survive being
// written by buildNpyHeader and read again, and must read the same with its
// line breaks made spaces (inside the dictionary they are white space).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "kavil/io/npy.hpp"

using namespace kavil::io;

namespace {

bool sameHeader(const NpyHeader& a, const NpyHeader& b) {
    return a.dtype == b.dtype && a.fortran_order == b.fortran_order && a.shape == b.shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    NpyHeader header;
    if (!kavil::fuzz::refusal([&] { header = parseNpyHeader(text); }).empty()) return 0;
    std::string flat = text;
    for (char& c : flat)
        if (c == '\n' || c == '\r') c = ' ';
    FUZZ_CHECK(sameHeader(parseNpyHeader(flat), header));
    std::string written;
    // Thousands of dimensions do not fit a 16-bit header length: refused, not truncated.
    if (!kavil::fuzz::refusal([&] { written = buildNpyHeader(header); }).empty()) return 0;
    FUZZ_CHECK(written.size() % 64 == 0 && written.back() == '\n');
    FUZZ_CHECK(sameHeader(parseNpyHeader(written.substr(10, written.size() - 11)), header));
    return 0;
}
