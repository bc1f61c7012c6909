#pragma once
// Locale-independent number and string forms for every text the library
// writes: reprs, reports, JSON and Prometheus exports.
#include <cstdint>
#include <string>
#include <string_view>

namespace kavil::text {

void appendUnsigned(std::string& out, uint64_t value);
void appendSigned(std::string& out, int64_t value);

// printf's %g with precision 6, in the classic locale whatever the process
// locale is: 0, 12.5, 1e-05, 1.23457e+06, inf, nan.
void appendDouble(std::string& out, double value);

// printf's %f (fixed, six decimals) in the classic locale, never truncated:
// 1e308 writes all of its 309 integer digits.
void appendFixed(std::string& out, double value);

// As appendDouble, but a non-finite value, which JSON cannot express, is null.
void appendJsonNumber(std::string& out, double value);

// Letter case of the hex digits of \u00XX escapes (byte formats fix one).
enum class HexCase { Lower, Upper };

// A JSON string in quotation marks: '"', '\\' and U+0000..U+001F escaped,
// every other byte copied unchanged.
void appendJsonString(std::string& out, std::string_view value, HexCase hex = HexCase::Lower);

// Input quoted into a message (a path, a text read from a file): valid UTF-8
// copied unchanged, every byte that is not part of a valid UTF-8 character,
// and NUL, which would end the message early, written as \xNN.  The message
// then always reaches Python as text, and keeps its exception type.
void appendEscapedInput(std::string& out, std::string_view input);
std::string escapedInput(std::string_view input);

// A Prometheus metric-name fragment: each character outside [a-zA-Z0-9_:]
// becomes '_' (one per UTF-8 character, not per byte).
void appendMetricNameFragment(std::string& out, std::string_view value);

}  // namespace kavil::text
