// The NPY header read as the Python dictionary NumPy writes: the keys descr,
// fortran_order and shape once each and no other, their values in the forms
// NumPy writes them, then only the padding spaces and the closing newline.
// Anything else is refused: read loosely, a damaged header loads as another
// array.  One pass, so the time stays linear in the header's length.
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kavil/core/text_format.hpp"
#include "npy_internal.hpp"

namespace kavil::io {

namespace {

constexpr std::string_view kKeys[] = {"descr", "fortran_order", "shape"};
constexpr size_t kDescr = 0, kFortranOrder = 1, kShape = 2, kKeyCount = 3;

// White space within a line, and line breaks, as Python reads them; inside
// the braces a line break is white space too.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool continuesName(char c) {
    return isDigit(c) || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           static_cast<unsigned char>(c) >= 0x80;
}

[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error(what); }

class DictReader {
public:
    explicit DictReader(std::string_view text) : text_(text) {}

    NpyHeader read() {
        while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
        if (!take('{')) refuse("NPY header is not a dictionary");
        NpyHeader header;
        bool seen[kKeyCount] = {};
        skipSpace();
        while (at_ < text_.size() && text_[at_] != '}') {
            readEntry(header, seen);
            skipSpace();
            if (take(',')) {
                skipSpace();
            } else if (at_ < text_.size() && text_[at_] != '}') {
                refuse("NPY header has no ',' or '}' at offset " + std::to_string(at_));
            }
        }
        if (!take('}')) refuse("NPY header's dictionary is not closed");
        for (size_t k = 0; k < kKeyCount; ++k)
            if (!seen[k]) refuse("NPY header lacks the key '" + std::string(kKeys[k]) + "'");
        while (at_ < text_.size() && text_[at_] == ' ') ++at_;
        if (at_ == text_.size()) refuse("NPY header does not end with a newline");
        if (text_[at_] != '\n') refuse("NPY header has text after the dictionary");
        if (at_ + 1 != text_.size()) refuse("NPY header has text after its newline");
        return header;
    }

private:
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    void skipSpace() {
        while (at_ < text_.size() && (isBlank(text_[at_]) || isLineBreak(text_[at_]))) ++at_;
    }

    // A str in single or double quotes on one line; false, with nothing
    // taken, when none starts here.
    bool quoted(std::string_view& content) {
        if (at_ >= text_.size() || (text_[at_] != '\'' && text_[at_] != '"')) return false;
        const char quote = text_[at_];
        size_t end = at_ + 1;
        while (end < text_.size() && text_[end] != quote && !isLineBreak(text_[end])) ++end;
        if (end == text_.size() || text_[end] != quote) return false;
        content = text_.substr(at_ + 1, end - at_ - 1);
        at_ = end + 1;
        return true;
    }

    void readEntry(NpyHeader& header, bool (&seen)[kKeyCount]) {
        std::string_view name;
        if (!quoted(name)) refuse("NPY header has no quoted key at offset " + std::to_string(at_));
        size_t key = 0;
        while (key < kKeyCount && kKeys[key] != name) ++key;
        if (key == kKeyCount) refuse("NPY header has an unknown key '" + text::escapedInput(name) + "'");
        if (seen[key]) refuse("NPY header repeats the key '" + std::string(name) + "'");
        seen[key] = true;
        skipSpace();
        if (!take(':')) refuse("NPY header has no ':' after the key '" + std::string(name) + "'");
        skipSpace();
        if (key == kDescr) header.dtype = readDescr();
        if (key == kFortranOrder) header.fortran_order = readFortranOrder();
        if (key == kShape) readShape(header.shape);
    }

    NpyDataType readDescr() {
        std::string_view code;
        if (!quoted(code) || code.empty()) refuse("NPY descr must be a single quoted type string");
        return dtypeFromString(std::string(code));
    }

    bool readFortranOrder() {
        const std::string_view rest = text_.substr(at_);
        const bool value = rest.starts_with("True");
        if (!value && !rest.starts_with("False")) refuse("NPY fortran_order is not True or False");
        at_ += value ? 4 : 5;
        if (at_ < text_.size() && continuesName(text_[at_])) refuse("NPY fortran_order is not True or False");
        return value;
    }

    // A tuple of dimensions, the trailing comma optional ("(5)" is one
    // dimension, as it always was here).
    void readShape(std::vector<uint64_t>& shape) {
        if (!take('(')) refuse("NPY shape is not a tuple of dimensions");
        skipSpace();
        while (!take(')')) {
            shape.push_back(readDimension());
            skipSpace();
            if (take(')')) return;
            if (!take(',')) refuse("NPY shape is not a tuple of dimensions");
            skipSpace();
        }
    }

    // Decimal digits as Python writes an int (no leading zero but in zero
    // itself), with the L that Python 2 wrote after a long.
    uint64_t readDimension() {
        const size_t start = at_;
        while (at_ < text_.size() && !isBlank(text_[at_]) && !isLineBreak(text_[at_]) && text_[at_] != ',' &&
               text_[at_] != ')')
            ++at_;
        const std::string_view token = text_.substr(start, at_ - start);
        if (token.empty()) refuse("NPY shape is not a tuple of dimensions");
        std::string_view digits = token;
        if (digits.ends_with('L')) digits.remove_suffix(1);
        bool decimal = !digits.empty() && (digits[0] != '0' || digits.find_first_not_of('0') == std::string_view::npos);
        for (char c : digits) decimal = decimal && isDigit(c);
        if (!decimal) refuse("NPY shape dimension is not a decimal number: " + text::escapedInput(token));
        uint64_t value = 0;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), value).ec != std::errc())
            refuse("NPY shape dimension does not fit in 64 bits: " + std::string(token));
        return value;
    }

    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace

NpyHeader readNpyHeaderDict(std::string_view text) { return DictReader(text).read(); }

}  // namespace kavil::io
