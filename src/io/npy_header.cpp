// NPY type codes, the header writer, and the header reader's order of checks.
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kavil/core/text_format.hpp"
#include "kavil/io/npy.hpp"
#include "npy_internal.hpp"

namespace kavil::io {

namespace {

constexpr unsigned char kMagic[6] = {0x93, 'N', 'U', 'M', 'P', 'Y'};

uint64_t checkNpyDataFits(const NpyHeader& header, uint16_t length, uint64_t total) {
    const uint64_t bytes = npyByteCount(header);
    uint64_t end;
    if (__builtin_add_overflow(kNpyPreambleSize + uint64_t{length}, bytes, &end) || end > total)
        throw std::runtime_error("NPY data size exceeds buffer size");
    return bytes;
}

void appendDecimal(std::string& out, uint64_t v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof(buf), v);
    out.append(buf, res.ptr);
}

}  // namespace

std::string dtypeToString(NpyDataType dtype) {
    switch (dtype) {
        case NpyDataType::FLOAT32: return "<f4";
        case NpyDataType::FLOAT64: return "<f8";
        case NpyDataType::INT32: return "<i4";
        case NpyDataType::INT64: return "<i8";
        case NpyDataType::UINT32: return "<u4";
        case NpyDataType::UINT64: return "<u8";
    }
    return "<f8";
}

NpyDataType dtypeFromString(const std::string& code) {
    static constexpr NpyDataType kAll[] = {NpyDataType::FLOAT32, NpyDataType::FLOAT64, NpyDataType::INT32,
                                           NpyDataType::INT64,   NpyDataType::UINT32,  NpyDataType::UINT64};
    for (NpyDataType t : kAll)
        if (code == dtypeToString(t)) return t;
    if (code == ">f4" || code == ">f8" || code == ">i4" || code == ">i8" || code == ">u4" || code == ">u8")
        throw std::runtime_error("Big-endian NPY files are not supported");
    throw std::runtime_error("Unknown NPY dtype: " + text::escapedInput(code));
}

size_t dtypeSize(NpyDataType dtype) {
    switch (dtype) {
        case NpyDataType::FLOAT32:
        case NpyDataType::INT32:
        case NpyDataType::UINT32: return 4;
        default: return 8;
    }
}

uint64_t npyElementCount(const NpyHeader& header) {
    uint64_t count = 1;
    for (uint64_t d : header.shape)
        if (__builtin_mul_overflow(count, d, &count)) throw std::runtime_error("NPY array size overflows 64 bits");
    return count;
}

uint64_t npyByteCount(const NpyHeader& header) {
    uint64_t bytes;
    if (__builtin_mul_overflow(npyElementCount(header), static_cast<uint64_t>(dtypeSize(header.dtype)), &bytes))
        throw std::runtime_error("NPY array size overflows 64 bits");
    return bytes;
}

void checkNpyDataSize(const NpyHeader& header, uint64_t bytes) {
    if (bytes != npyByteCount(header)) throw std::runtime_error("NPY data size does not match the header");
}

std::string buildNpyHeader(const NpyHeader& header) {
    std::string text = "{'descr': '";
    text += dtypeToString(header.dtype);
    text += "', 'fortran_order': ";
    text += header.fortran_order ? "True" : "False";
    text += ", 'shape': (";
    for (size_t i = 0; i < header.shape.size(); ++i) {
        if (i > 0) text += ", ";
        appendDecimal(text, header.shape[i]);
    }
    if (header.shape.size() == 1) text += ",";
    text += "), }";
    // Pad so the data start on a 64-byte boundary.
    const size_t spaces = (64 - (kNpyPreambleSize + text.size() + 1) % 64) % 64;
    text.append(spaces, ' ');
    text += '\n';
    if (text.size() > 0xFFFF) throw std::length_error("NPY header longer than 65535 bytes");
    std::string out(reinterpret_cast<const char*>(kMagic), sizeof(kMagic));
    out += static_cast<char>(1);
    out += static_cast<char>(0);
    out += static_cast<char>(text.size() & 0xFF);
    out += static_cast<char>((text.size() >> 8) & 0xFF);
    out += text;
    return out;
}

uint16_t checkNpyPreamble(const uint8_t* bytes, uint64_t available, uint64_t total) {
    if (total < kNpyPreambleSize || available < kNpyPreambleSize)
        throw std::runtime_error("NPY buffer too small for header");
    if (std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0) throw std::runtime_error("Invalid NPY magic number");
    // Later versions move the header (a 4-byte length at 8, text from 12):
    // read with this layout, their data would start two bytes early.  NumPy
    // knows no minor version but 0 either.
    if (bytes[6] != 1 || bytes[7] != 0)
        throw std::runtime_error("Unsupported NPY format version " + std::to_string(bytes[6]) + "." +
                                 std::to_string(bytes[7]));
    const uint16_t length = static_cast<uint16_t>(bytes[8] | (bytes[9] << 8));
    if (kNpyPreambleSize + uint64_t{length} > total) throw std::runtime_error("NPY header length exceeds buffer size");
    return length;
}

// A header that breaks the dictionary's rules gets the refusal the loose
// reading gives it, if any, so that refusals keep their type and text; only
// the headers it took are refused by the rules' own runtime_error.
NpyHeader parseNpyHeader(const std::string& text) {
    try {
        return readNpyHeaderDict(text + '\n');
    } catch (const std::runtime_error&) {
        readNpyHeaderLoosely(text);
        throw;
    }
}

uint64_t readNpyHeader(const uint8_t* text, uint16_t length, uint64_t total, NpyHeader& header) {
    const std::string_view headerText(reinterpret_cast<const char*>(text), length);
    const size_t newline = headerText.find('\n');
    if (newline == std::string_view::npos) throw std::length_error("string too long");
    try {
        header = readNpyHeaderDict(headerText);
    } catch (const std::runtime_error&) {
        // The loose reading took the text up to the first newline, and went on
        // to check the data's size.
        checkNpyDataFits(readNpyHeaderLoosely(headerText.substr(0, newline)), length, total);
        throw;
    }
    return checkNpyDataFits(header, length, total);
}

}  // namespace kavil::io
