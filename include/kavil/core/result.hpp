#pragma once
// Value-or-error record for operations whose failure is an expected outcome.
// Header-only and free of any other kavil dependency so every module can
// compile it in on its own.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kavil {

struct ErrorInfo {
    int32_t code = 0;
    std::string message;
};

template <typename T>
class Result {
public:
    static Result success(T value) {
        Result r;
        r.value_.emplace(std::move(value));
        return r;
    }

    static Result failure(int32_t code, std::string message) {
        Result r;
        r.code_ = code;
        r.message_ = std::move(message);
        return r;
    }

    Result(Result&&) noexcept = default;
    Result& operator=(Result&&) noexcept = default;
    Result(const Result&) = default;
    Result& operator=(const Result&) = default;

    // Success is decided by the code, never by whether a value is present.
    bool isOk() const noexcept { return code_ == 0; }

    const T& value() const& {
        if (code_ != 0 || !value_) throw std::runtime_error("Attempted to access value from error result");
        return *value_;
    }
    T& value() & {
        if (code_ != 0 || !value_) throw std::runtime_error("Attempted to access value from error result");
        return *value_;
    }

    T takeValue() {
        if (code_ != 0 || !value_) throw std::runtime_error("Attempted to move value from error result");
        return std::move(*value_);
    }

    ErrorInfo error() const {
        ErrorInfo info;
        info.code = code_;
        info.message = message_.empty() ? std::to_string(static_cast<uint32_t>(code_)) : message_;
        return info;
    }

    bool hasValue() const noexcept { return value_.has_value(); }
    int32_t code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }

private:
    Result() = default;
    std::optional<T> value_;
    int32_t code_ = 0;
    std::string message_;
};

}  // namespace kavil
