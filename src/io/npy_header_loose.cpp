// The loose reading of an NPY header that the reader gave before it required
// the dictionary NumPy writes; it now only decides how such a header is
// refused, so that those refusals keep their type and text.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kavil/core/text_format.hpp"
#include "npy_internal.hpp"

namespace kavil::io {

namespace {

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

}  // namespace

NpyHeader readNpyHeaderLoosely(std::string_view text) {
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

}  // namespace kavil::io
