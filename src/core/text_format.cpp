// Locale-independent number forms, JSON strings and escaped input text.
#include "kavil/core/text_format.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace kavil::text {

namespace {

template <typename T>
void appendInteger(std::string& out, T value) {
    // 24 bytes hold any 64-bit integer: the 20 digits of UINT64_MAX, or a sign and 19 digits for
    // INT64_MIN, so res.ptr always marks the end of the digits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Letters, digits, '_' and ':' are kept as they are; appendMetricNameFragment turns each other
// character into '_'.
bool isMetricNameChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

}  // namespace

void appendUnsigned(std::string& out, uint64_t value) { appendInteger(out, value); }

void appendSigned(std::string& out, int64_t value) { appendInteger(out, value); }

void appendDouble(std::string& out, double value) {
    // to_chars with an explicit precision and the general format is %.6g in
    // the "C" locale, including "inf", "-inf", "nan" and "-nan".
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    out.append(buf, res.ptr);
}

void appendFixed(std::string& out, double value) {
    // Sign, every integer digit of the largest double, point, six decimals.
    char buf[std::numeric_limits<double>::max_exponent10 + 16];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    out.append(buf, res.ptr);
}

// JSON has no form for infinity or NaN, so both are written as null.
void appendJsonNumber(std::string& out, double value) {
    if (std::isfinite(value)) {
        appendDouble(out, value);
    } else {
        out += "null";
    }
}

void appendJsonString(std::string& out, std::string_view value, HexCase hex) {
    const char* kHex = hex == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
    out += '"';
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

namespace {

// Length of the valid UTF-8 character at the start of s (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t utf8CharLength(std::string_view s) {
    const auto byte = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
    const auto in = [](unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; };
    const unsigned char c = byte(0);
    if (c < 0x80) return 1;
    size_t length = 0;
    // The narrowed ranges reject overlong forms (E0 needs A0–BF, F0 needs 90–BF), surrogates (ED
    // needs 80–9F) and code points above U+10FFFF (F4 needs 80–8F). For example, ED A0 80 fails
    // because A0 lies above 9F.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (in(c, 0xC2, 0xDF)) {
        length = 2;
    } else if (in(c, 0xE0, 0xEF)) {
        length = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (in(c, 0xF0, 0xF4)) {
        length = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // The size check comes first, so a sequence cut short at the end of s returns 0 before reading
    // past it.
    if (s.size() < length || !in(byte(1), lo, hi)) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!in(byte(i), 0x80, 0xBF)) return 0;
    return length;
}

}  // namespace

void appendEscapedInput(std::string& out, std::string_view input) {
    static constexpr char kHex[] = "0123456789abcdef";
    while (!input.empty()) {
        // NUL is valid one-byte UTF-8 but is still escaped, as \x00. An invalid byte is escaped
        // alone and scanning resumes at the next one: "\xC3(" gives \xc3 followed by "(", because
        // '(' is not a continuation byte.
        const size_t length = input.front() == '\0' ? 0 : utf8CharLength(input);
        if (length == 0) {
            const auto c = static_cast<unsigned char>(input.front());
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
            input.remove_prefix(1);
        } else {
            out.append(input.substr(0, length));
            input.remove_prefix(length);
        }
    }
}

std::string escapedInput(std::string_view input) {
    std::string out;
    appendEscapedInput(out, input);
    return out;
}

void appendMetricNameFragment(std::string& out, std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (isMetricNameChar(c)) {
            out += ch;
        } else if ((c & 0xC0) != 0x80) {
            // Continuation bytes of a multi-byte character add nothing more.
            out += '_';
        }
    }
}

}  // namespace kavil::text
