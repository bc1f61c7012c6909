/*
 * Serializes one ErrorEvent in two forms, both built by appending into a single string through the
 * text formatting helpers. toJson writes a JSON object with fixed keys in a fixed order, followed
 * by a nested metadata object. toStructuredLog writes one space-separated key=value line for logs;
 * it copies the text fields verbatim, while toJson passes them through the JSON string escaper.
 */
#include "kavil/error/error_event.hpp"

#include "kavil/core/text_format.hpp"

namespace kavil::error {

using namespace text;

std::string ErrorEvent::toJson() const {
    std::string out;
    // The reservation covers the fixed keys and numbers plus the three free-text fields; metadata
    // is not counted, so a large map can still make the string grow.
    out.reserve(192 + operation_name.size() + error_message.size() + recovery_reason.size());
    out += "{\"error_code\":";
    appendSigned(out, optimization::toInt(error_code));
    out += ",\"operation_name\":";
    appendJsonString(out, operation_name);
    out += ",\"params_hash\":";
    appendUnsigned(out, params_hash);
    out += ",\"window_start_ns\":";
    appendSigned(out, window_start_ns);
    out += ",\"window_end_ns\":";
    appendSigned(out, window_end_ns);
    out += ",\"duration_ms\":";
    appendJsonNumber(out, duration_ms);
    out += ",\"error_message\":";
    appendJsonString(out, error_message);
    out += ",\"recovery_reason\":";
    appendJsonString(out, recovery_reason);
    out += ",\"timestamp_ns\":";
    appendSigned(out, timestamp_ns);
    out += ",\"metadata\":{";
    // A comma goes before every pair except the first, so an empty map yields "metadata":{}.
    bool first = true;
    for (const auto& [key, value] : metadata) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, key);
        out += ':';
        appendJsonString(out, value);
    }
    out += "}}";
    return out;
}

std::string ErrorEvent::toStructuredLog() const {
    std::string out = "error_code=";
    appendSigned(out, optimization::toInt(error_code));
    out += " operation=";
    out += operation_name;
    out += " duration_ms=";
    appendDouble(out, duration_ms);
    out += " error_message=\"";
    out += error_message;
    out += '"';
    // recovery_reason is written only when non-empty, whereas toJson always writes it, as "" when
    // empty.
    if (!recovery_reason.empty()) {
        out += " recovery_reason=\"";
        out += recovery_reason;
        out += '"';
    }
    for (const auto& [key, value] : metadata) {
        out += ' ';
        out += key;
        out += "=\"";
        out += value;
        out += '"';
    }
    return out;
}

}  // namespace kavil::error
