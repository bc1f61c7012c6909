#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kavil/serialization/hex_digit.hpp"

using kavil::serialization::hexDigitValue;

// Every byte against the C library's base-16 conversion of that one character.
TEST(HexDigit, AgreesWithStrtolOnEveryByte) {
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const std::string text(1, c);
        char* end = nullptr;
        const long value = std::strtol(text.c_str(), &end, 16);
        // strtol leaves end at the start when the character is no digit.
        const bool digit = end == text.c_str() + 1;
        EXPECT_EQ(hexDigitValue(c), digit ? static_cast<int>(value) : -1) << b;
    }
}
