// NPY type codes, header text writer and header text scanner.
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

// The white-space class of regular expressions in the "C" locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
    while (i < s.size() && isSpace(s[i])) ++i;
    return i;
}

bool isQuote(char c) { return c == '\'' || c == '"'; }

// Position just after the key `name` in quotes (single or double, the same on
// both sides, as Python writes a str) and its colon (with white space allowed
// before it), searching from `from`; npos when no occurrence has one.
size_t findKey(std::string_view text, std::string_view name, size_t& from) {
    while (true) {
        const size_t at = text.find(name, from);
        if (at == std::string_view::npos) {
            from = text.size();
            return std::string_view::npos;
        }
        from = at + 1;
        const size_t end = at + name.size();
        if (at == 0 || end >= text.size() || !isQuote(text[at - 1]) || text[end] != text[at - 1]) continue;
        const size_t colon = skipSpace(text, end + 1);
        if (colon < text.size() && text[colon] == ':') return colon + 1;
    }
}

// 'descr': '<code>', either key or value in single or double quotes.  A
// present key whose value is not one quoted string (a list of fields) is
// refused: reading such a file as the default float64 would hand back garbage.
bool scanDescr(std::string_view text, std::string& code) {
    size_t from = 0;
    const size_t value = findKey(text, "descr", from);
    if (value == std::string_view::npos) return false;
    const size_t open = skipSpace(text, value);
    if (open < text.size() && isQuote(text[open])) {
        const size_t close = text.find(text[open], open + 1);
        if (close != std::string_view::npos && close > open + 1) {
            code.assign(text.substr(open + 1, close - open - 1));
            return true;
        }
    }
    throw std::runtime_error("NPY descr must be a single quoted type string");
}

// 'fortran_order': True|False (the key in either quotes); the first
// occurrence with that form wins.
bool scanFortranOrder(std::string_view text, bool& fortran) {
    size_t from = 0;
    while (true) {
        const size_t value = findKey(text, "fortran_order", from);
        if (value == std::string_view::npos) return false;
        const std::string_view rest = text.substr(skipSpace(text, value));
        if (rest.starts_with("True")) {
            fortran = true;
            return true;
        }
        if (rest.starts_with("False")) {
            fortran = false;
            return true;
        }
    }
}

bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// 'shape': ( ... ) (the key in either quotes): the text up to the first ')'
// with the surrounding white space trimmed.  The contents may not run across
// a line break; the white space before the ')' may.  A try that meets a line
// break before more contents fails there, and so does every later try that
// starts before that point, so no byte is read twice: the scan stays linear
// in the header's length however often the key repeats.
bool scanShapeText(std::string_view text, std::string_view& inner) {
    size_t from = 0;
    size_t failedBefore = 0;  // tries starting before this offset fail
    while (true) {
        const size_t value = findKey(text, "shape", from);
        if (value == std::string_view::npos) return false;
        size_t p = skipSpace(text, value);
        if (p >= text.size() || text[p] != '(') continue;
        p = skipSpace(text, p + 1);
        if (p < failedBefore) continue;
        size_t contentsEnd = p;
        bool breakSinceContents = false;
        size_t i = p;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (c == ')') {
                inner = text.substr(p, contentsEnd - p);
                return true;
            }
            if (isSpace(c)) {
                breakSinceContents = breakSinceContents || isLineBreak(c);
                continue;
            }
            if (breakSinceContents) break;
            contentsEnd = i + 1;
        }
        // No ')' up to the end: no later try finds one either.
        if (i == text.size()) return false;
        failedBefore = i;
    }
}

// Unsigned decimal with optional leading white space and sign; characters
// after the digits are ignored.
uint64_t parseDimension(std::string_view piece) {
    size_t i = skipSpace(piece, 0);
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
        negative = piece[i] == '-';
        ++i;
    }
    if (i >= piece.size() || piece[i] < '0' || piece[i] > '9') throw std::invalid_argument("invalid stoull argument");
    uint64_t value = 0;
    for (; i < piece.size() && piece[i] >= '0' && piece[i] <= '9'; ++i) {
        if (__builtin_mul_overflow(value, uint64_t{10}, &value) ||
            __builtin_add_overflow(value, static_cast<uint64_t>(piece[i] - '0'), &value))
            throw std::out_of_range("stoull argument out of range");
    }
    if (negative && value != 0)
        throw std::runtime_error("NPY shape dimension is negative: " + text::escapedInput(piece));
    return value;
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

NpyHeader parseNpyHeader(const std::string& text) {
    NpyHeader header;
    std::string code;
    if (scanDescr(text, code)) header.dtype = dtypeFromString(code);
    bool fortran = false;
    if (scanFortranOrder(text, fortran)) header.fortran_order = fortran;
    std::string_view inner;
    if (scanShapeText(text, inner)) {
        size_t start = 0;
        while (start <= inner.size()) {
            size_t end = inner.find(',', start);
            if (end == std::string_view::npos) end = inner.size();
            std::string_view piece = inner.substr(start, end - start);
            while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
            while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
            if (!piece.empty()) header.shape.push_back(parseDimension(piece));
            start = end + 1;
        }
    }
    return header;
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

NpyHeader parseNpyHeaderBytes(const uint8_t* text, uint16_t length) {
    const void* newline = std::memchr(text, '\n', length);
    if (newline == nullptr) throw std::length_error("string too long");
    const size_t cut = static_cast<size_t>(static_cast<const uint8_t*>(newline) - text);
    return parseNpyHeader(std::string(reinterpret_cast<const char*>(text), cut));
}

uint64_t checkNpyDataFits(const NpyHeader& header, uint16_t length, uint64_t total) {
    const uint64_t bytes = npyByteCount(header);
    uint64_t end;
    if (__builtin_add_overflow(kNpyPreambleSize + uint64_t{length}, bytes, &end) || end > total)
        throw std::runtime_error("NPY data size exceeds buffer size");
    return bytes;
}

}  // namespace kavil::io
