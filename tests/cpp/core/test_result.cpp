/*
 * Checks kavil::Result as the tests observe it. success() holds a value with code 0, and failure()
 * holds a code and a message. Reading the value of a failed result throws std::runtime_error with
 * fixed texts. An empty failure message becomes the code written in decimal as an unsigned 32-bit
 * number. Code 0 counts as success even with no value.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavil/core/result.hpp"

using kavil::Result;

TEST(Result, SuccessHoldsValueAndCodeZero) {
    auto r = Result<std::vector<int>>::success({1, 2, 3});
    EXPECT_TRUE(r.isOk());
    EXPECT_EQ(r.code(), 0);
    EXPECT_EQ(r.value().size(), 3u);
    EXPECT_EQ(r.error().code, 0);
    // A success shows its code 0 as the message "0", the same decimal form an empty failure
    // message gets.
    EXPECT_EQ(r.error().message, "0");
}

TEST(Result, ReadingAnErrorThrowsTheExactTexts) {
    auto r = Result<int>::failure(1540, "bad input");
    EXPECT_FALSE(r.isOk());
    try {
        (void)r.value();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Attempted to access value from error result");
    }
    try {
        (void)r.takeValue();
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Attempted to move value from error result");
    }
    // Both throws leave the error readable, so neither failed access uses up the failure.
    EXPECT_EQ(r.error().code, 1540);
    EXPECT_EQ(r.error().message, "bad input");
}

struct EmptyMessageCase {
    int32_t code;
    const char* text;
};

class ResultEmptyMessage : public ::testing::TestWithParam<EmptyMessageCase> {};

TEST_P(ResultEmptyMessage, DecimalCodeReadAsUnsigned) {
    const auto& c = GetParam();
    EXPECT_EQ(Result<int>::failure(c.code, "").error().message, c.text);
}

// Negative codes print as their unsigned 32-bit pattern: -1 gives 4294967295 and INT32_MIN gives
// 2147483648.
INSTANTIATE_TEST_SUITE_P(Codes, ResultEmptyMessage,
                         ::testing::Values(EmptyMessageCase{1536, "1536"}, EmptyMessageCase{1540, "1540"},
                                           EmptyMessageCase{-1, "4294967295"},
                                           EmptyMessageCase{INT32_MIN, "2147483648"}));

TEST(Result, MoveCarriesValueCodeAndMessage) {
    auto a = Result<std::unique_ptr<int>>::success(std::make_unique<int>(7));
    Result<std::unique_ptr<int>> b = std::move(a);
    ASSERT_TRUE(b.isOk());
    EXPECT_EQ(*b.value(), 7);
    // takeValue() works on the moved-into result and moves the unique_ptr out.
    std::unique_ptr<int> p = b.takeValue();
    EXPECT_EQ(*p, 7);

    auto e = Result<std::string>::failure(3, "boom");
    Result<std::string> f = std::move(e);
    EXPECT_EQ(f.code(), 3);
    EXPECT_EQ(f.message(), "boom");
}

TEST(Result, CodeDecidesSuccessNotValuePresence) {
    auto r = Result<int>::failure(0, "");
    // Code 0 alone makes the result ok, even though failure() stored no value.
    EXPECT_TRUE(r.isOk());
    EXPECT_FALSE(r.hasValue());
    EXPECT_THROW((void)r.value(), std::runtime_error);
}
