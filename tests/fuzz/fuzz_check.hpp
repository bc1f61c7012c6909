#pragma once
// Shared by the fuzz targets.  A wrong answer aborts like a sanitizer report,
// so libFuzzer keeps the input that produced it.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#define FUZZ_CHECK(condition)                                                                         \
    do {                                                                                              \
        if (!(condition)) {                                                                           \
            std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #condition, __FILE__, __LINE__); \
            std::abort();                                                                             \
        }                                                                                             \
    } while (0)

namespace kavil::fuzz {

// Runs a reader that refuses bad input by throwing: its own runtime_error and
// logic_error families are answers, anything else (bad_alloc among them)
// escapes and ends the run.  Returns the message, empty on success.
template <typename Call>
std::string refusal(Call&& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    } catch (const std::logic_error& e) {
        return std::string("logic_error: ") + e.what();
    }
    return {};
}

}  // namespace kavil::fuzz
