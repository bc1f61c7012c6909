#pragma once
// A table of library calls stopped by a pending signal: each unwinds with
// Interrupted at the question it was stopped at (its first, and one half-way
// through a quiet run's questions), leaves the objects it works on as they
// were, and called again answers and leaves them as an undisturbed call does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <vector>

#include "core/pending_signal.hpp"

namespace kavil::testing {

// One call on objects made for it, both seen as numbers.
struct StoppedCall {
    std::function<std::vector<double>()> call;   // what the call returns
    std::function<std::vector<double>()> state;  // what the objects it may change show
};

struct StoppedCallCase {
    const char* name;
    std::function<StoppedCall()> make;  // fresh objects each time
};

inline void PrintTo(const StoppedCallCase& c, std::ostream* os) { *os << c.name; }

inline void expectStoppedCallLeavesNothing(const StoppedCallCase& c) {
    StoppedCall quiet = c.make();
    int questions = 0;
    std::vector<double> answer;
    {
        const ScopedPendingSignal never(std::numeric_limits<int>::max());
        answer = quiet.call();
        questions = never.asked();
    }
    const std::vector<double> left = quiet.state();
    ASSERT_GE(questions, 2) << "too small to be stopped part way";
    for (const int quietQuestions : {0, questions / 2}) {
        SCOPED_TRACE(quietQuestions);
        StoppedCall stopped = c.make();
        const std::vector<double> before = stopped.state();
        {
            const ScopedPendingSignal signal(quietQuestions);
            EXPECT_THROW(stopped.call(), Interrupted);
            EXPECT_EQ(signal.asked(), quietQuestions + 1);
        }
        EXPECT_EQ(stopped.state(), before);
        EXPECT_EQ(stopped.call(), answer);
        EXPECT_EQ(stopped.state(), left);
    }
}

// The values of `items` through `numbers(item)`, one after another.
template <typename Items, typename Numbers>
std::vector<double> flattenedNumbers(const Items& items, Numbers numbers) {
    std::vector<double> out;
    for (const auto& item : items) {
        const std::vector<double> part = numbers(item);
        out.push_back(static_cast<double>(part.size()));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Bytes as numbers: their count and an FNV-1a hash of their 64-bit words
// (the last one padded with zeros), in two halves.
inline std::vector<double> bytesDigest(const unsigned char* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325u;
    for (size_t i = 0; i < size; i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, data + i, std::min<size_t>(8, size - i));
        h = (h ^ word) * 0x100000001b3u;
    }
    return {static_cast<double>(size), static_cast<double>(h >> 32), static_cast<double>(h & 0xffffffffu)};
}

}  // namespace kavil::testing
