// GCC 12 warns falsely inside libstdc++'s regex compiler under sanitizers.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/memory_limit_override.hpp"
#include "kavil/io/npy.hpp"

using namespace kavil::io;

namespace {

// Test names from the cases' names, '-' being no character gtest allows.
const auto caseName = [](const auto& info) {
    // gtest parameter names may hold only letters, digits and underscores, so each '-' in a case
    // name becomes '_'; for example "cr-in-shape" runs as "cr_in_shape".
    std::string n = info.param.name;
    for (char& c : n)
        if (c == '-') c = '_';
    return n;
};

// The loose reading written as regular expressions; used only as an
// independent reference.
struct RegexReference {
    // Each has-flag records whether its expression matched at all; the value beside it means
    // something only when the flag is set.
    bool hasFortran = false;
    bool fortran = false;
    bool hasShape = false;
    std::string shapeText;
    bool hasDescr = false;
    std::string descr;
};

// Keys, and the descr value, are strings in single or double quotes (the same
// on both sides).
RegexReference regexReference(const std::string& text) {
    // The \1 and \2 backreferences make each closing quote match its opening one. The descr value
    // must be at least one character that is not its own quote, so '' never matches. [\s\S] lets
    // the value run across line breaks.
    static const std::regex descr(R"((['"])descr\1\s*:\s*(['"])((?:(?!\2)[\s\S])+)\2)");
    static const std::regex fortran(R"((['"])fortran_order\1\s*:\s*(True|False))");
    // The lazy group stops at the first ')', so "((2), 3)" yields "(2". '.' does not match a line
    // break, so a shape whose parentheses span lines is not found here.
    static const std::regex shape(R"((['"])shape\1\s*:\s*\(\s*(.*?)\s*\))");
    RegexReference r;
    std::smatch m;
    // Each regex_search takes the first match in the text, so a key given twice is read from its
    // first occurrence.
    if (std::regex_search(text, m, descr)) {
        r.hasDescr = true;
        r.descr = m[3];
    }
    if (std::regex_search(text, m, fortran)) {
        r.hasFortran = true;
        r.fortran = m[2] == "True";
    }
    if (std::regex_search(text, m, shape)) {
        r.hasShape = true;
        r.shapeText = m[2];
    }
    return r;
}

// Pieces split at commas, trimmed of spaces, empty ones skipped, each read by stoull.
std::vector<uint64_t> shapeFromGroup(const std::string& group) {
    std::vector<uint64_t> out;
    std::string piece;
    // The appended ',' flushes the last piece. For example "2, 3" gives the pieces "2" and " 3",
    // which become {2, 3}, and ",,4,," gives {4}.
    for (char c : group + ",") {
        if (c != ',') {
            piece += c;
            continue;
        }
        // Only spaces are trimmed here. stoull still skips other leading white space such as tabs,
        // and it stops at the first character that is not a digit.
        const size_t b = piece.find_first_not_of(' ');
        // stoull throws invalid_argument for a piece with no digits, such as "x", and out_of_range
        // past 64 bits. Callers compare those exception types with the parser's.
        if (b != std::string::npos) out.push_back(std::stoull(piece.substr(b, piece.find_last_not_of(' ') - b + 1)));
        piece.clear();
    }
    return out;
}

std::string tempPath(const std::string& name) {
    // The process id keeps concurrent test runs from sharing a file.
    return (std::filesystem::temp_directory_path() / ("kavil_npy_" + std::to_string(::getpid()) + "_" + name)).string();
}

}  // namespace

TEST(NpyHeader, ExactTextAndPaddingForThreeShapes) {
    struct Case {
        std::vector<uint64_t> shape;
        std::string text;
    };
    for (const Case& c : {Case{{3, 4}, "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }"},
                          Case{{5}, "{'descr': '<f8', 'fortran_order': False, 'shape': (5,), }"},
                          Case{{}, "{'descr': '<f8', 'fortran_order': False, 'shape': (), }"}}) {
        NpyHeader h;
        h.shape = c.shape;
        const std::string out = buildNpyHeader(h);
        // 10 bytes of prefix plus a 118-byte dictionary, padding and newline make 128, the first
        // multiple of 64 that fits the text.
        ASSERT_EQ(out.size(), 128u);
        // These are the NPY magic and version 1.0 bytes, followed by the header length as two
        // little-endian bytes.
        EXPECT_EQ(out.substr(0, 6), "\x93NUMPY");
        EXPECT_EQ(out[6], 1);
        EXPECT_EQ(out[7], 0);
        EXPECT_EQ(static_cast<unsigned char>(out[8]) | (static_cast<unsigned char>(out[9]) << 8), 118);
        EXPECT_EQ(out.substr(10, c.text.size()), c.text);
        // Spaces fill everything after the dictionary up to index 127, which holds the newline
        // checked below.
        EXPECT_EQ(out.find_first_not_of(' ', 10 + c.text.size()), 127u);
        EXPECT_EQ(out.back(), '\n');
    }
}

TEST(NpyHeader, EveryLengthPadsToSixtyFourAndLongHeadersAreRefused) {
    NpyHeader h;
    // Growing the shape one dimension at a time crosses every 64-byte boundary. The header text,
    // from byte 10 up to its newline, must parse back to the same shape.
    for (size_t dims = 0; dims < 200; ++dims) {
        h.shape.assign(dims, 7);
        const std::string out = buildNpyHeader(h);
        EXPECT_EQ(out.size() % 64, 0u);
        EXPECT_EQ(parseNpyHeader(out.substr(10, out.find('\n') - 10)).shape, h.shape);
    }
    // Thirty thousand dimensions need about 90,000 characters, more than the two-byte length field
    // at bytes 8 and 9 can count (65,535).
    h.shape.assign(30000, 1);
    EXPECT_THROW(buildNpyHeader(h), std::length_error);
}

// A header the loose reading refused keeps that refusal, type and text.  One
// it took is read by the rules or refused by them with a runtime_error of
// their own; read, it has the fields the loose reading finds on the same text
// with its line breaks made spaces (the rules take them for white space).
struct RulesOutcome {
    // {false, false} marks a loose refusal that was kept, {true, false} a header the rules read,
    // and {false, true} one only the rules refused.
    bool accepted = false;
    bool refusedByRules = false;
};

// The result of the regex reading, run through stoull, predicts the loose refusal. If stoull
// throws nothing, expectedError stays "none" and the rules are free to refuse on their own terms.
RulesOutcome expectRulesOrLooseRefusal(const std::string& text) {
    const RegexReference ref = regexReference(text);
    std::string expectedError = "none";
    try {
        // Only the shape's numbers can throw the loose exceptions. Descr and fortran_order never
        // throw in the regex reading.
        if (ref.hasShape) shapeFromGroup(ref.shapeText);
    } catch (const std::invalid_argument&) {
        expectedError = "invalid stoull argument";
    } catch (const std::out_of_range&) {
        expectedError = "stoull argument out of range";
    }
    NpyHeader h;
    try {
        // invalid_argument and out_of_range come from logic_error, not runtime_error, so they are
        // caught apart from the rules' own refusals.
        h = parseNpyHeader(text);
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), expectedError) << text;
        // An empty result counts as neither read nor refused by the rules.
        return {};
    } catch (const std::out_of_range& e) {
        EXPECT_EQ(e.what(), expectedError) << text;
        return {};
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // The type code: unknown, or a present descr that is not one quoted
        // string (where the expression would skip it), refused by either.
        if (what == "NPY descr must be a single quoted type string" || what.starts_with("Unknown NPY dtype: ") ||
            what == "Big-endian NPY files are not supported") {
            // The message can be matched to the regex descr only when the expression found one. A
            // descr it skipped, such as a list, has nothing to compare against.
            if (what.starts_with("Unknown") && ref.hasDescr) {
                EXPECT_EQ(what, "Unknown NPY dtype: " + ref.descr) << text;
            }
            return {};
        }
        // A refusal by the rules is allowed only where the loose reading would not have thrown.
        // Otherwise the loose refusal would have been replaced.
        EXPECT_EQ(expectedError, "none") << text << ": " << what;
        // Each message of the rules' own begins with one of these prefixes, which tells them apart
        // from any other runtime_error.
        EXPECT_TRUE(what.starts_with("NPY header ") || what.starts_with("NPY header's ") ||
                    what.starts_with("NPY shape ") || what.starts_with("NPY fortran_order "))
            << text << ": " << what;
        return {false, true};
    }
    EXPECT_EQ(expectedError, "none") << text;
    // Line breaks become spaces so that '.' in the shape expression can match across them, as the
    // rules' white space does.
    std::string flat = text;
    for (char& c : flat)
        if (c == '\n' || c == '\r') c = ' ';
    const RegexReference flatRef = regexReference(flat);
    // A header the rules accept must hold all three keys where the regex reading also finds them.
    EXPECT_TRUE(flatRef.hasDescr && flatRef.hasFortran && flatRef.hasShape) << text;
    EXPECT_EQ(dtypeToString(h.dtype), flatRef.descr) << text;
    EXPECT_EQ(h.fortran_order, flatRef.fortran) << text;
    EXPECT_EQ(h.shape, shapeFromGroup(flatRef.shapeText)) << text;
    return {true, false};
}

struct ParseCase {
    const char* name;
    std::string text;
};

class NpyLooseRefusalsKept : public ::testing::TestWithParam<ParseCase> {};

// The returned outcome is not needed here; only the expectations inside the helper count.
TEST_P(NpyLooseRefusalsKept, RulesOrTheSameRefusal) { expectRulesOrLooseRefusal(GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Headers, NpyLooseRefusalsKept,
    ::testing::Values(ParseCase{"numpy", "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }"},
                      ParseCase{"one", "{'descr': '<i4', 'fortran_order': True, 'shape': (5,), }"},
                      ParseCase{"nospace", "{'shape':(2,3),'fortran_order':True,'descr':'<u8'}"},
                      ParseCase{"tabs", "{'shape'\t:\t(\t2 ,\t3\t) }"},
                      ParseCase{"cr-in-shape", "{'shape': (2,\r3), 'shape': (4,)}"},
                      ParseCase{"cr-before-paren", "{'shape': (2 \r), 'fortran_order':\rTrue}"},
                      ParseCase{"second-shape", "{'shape': 5, 'shape': (6,)}"},
                      ParseCase{"nested-parens", "{'shape': ((2), 3)}"}, ParseCase{"suffix", "{'shape': (7L, +8)}"},
                      ParseCase{"fortran-twice", "{'fortran_order': maybe, 'fortran_order': True}"},
                      ParseCase{"fortran-prefix", "{'fortran_order': Truex}"}, ParseCase{"empty", ""},
                      ParseCase{"unclosed", "{'shape': (1, 2"}, ParseCase{"empty-parens", "{'shape': ( )}"},
                      ParseCase{"commas", "{'shape': (,,4,,)}"}, ParseCase{"letters", "{'shape': (2, x)}"},
                      ParseCase{"too-big", "{'shape': (99999999999999999999,)}"},
                      ParseCase{"list-descr", "{'descr': [('a', '<f8')], 'shape': (1,)}"},
                      ParseCase{"double-quotes", "{\"descr\": \"<i4\", \"fortran_order\": True, \"shape\": (3,)}"},
                      ParseCase{"mixed-quotes", "{\"descr\": '<u4', 'fortran_order': True, \"shape\": (2, 1)}"},
                      ParseCase{"mismatched-quotes", "{'shape\": (2,), \"descr': '<i8', 'shape': (4,)}"},
                      ParseCase{"double-list-descr", "{\"descr\": [(\"a\", \"<f8\")], \"shape\": (1,)}"},
                      ParseCase{"line-breaks", "{'descr':\n'<i8', 'fortran_order': False,\r\n'shape': (2,\n3)}"}),
    caseName);

// The tokens mix right and wrong quotes, bare key words, line breaks, and a ready-made "'shape':
// (" so that unbalanced prefixes come up often.
TEST(NpyScanner, RandomTokensKeepTheLooseRefusals) {
    static const char* const kTokens[] = {"'shape'",
                                          "'fortran_order'",
                                          "'descr'",
                                          ":",
                                          " ",
                                          "\t",
                                          "\r",
                                          "(",
                                          ")",
                                          ",",
                                          "1",
                                          "23",
                                          "True",
                                          "False",
                                          "'<f8'",
                                          "'",
                                          "x",
                                          "{",
                                          "}",
                                          "\"shape\"",
                                          "\"fortran_order\"",
                                          "\"descr\"",
                                          "\"<i4\"",
                                          "\"",
                                          "shape",
                                          "descr",
                                          "\n",
                                          "\v",
                                          "'shape': ("};
    // A fixed seed makes every run try the same 3000 strings, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pick(0, sizeof(kTokens) / sizeof(kTokens[0]) - 1);
    // Up to 24 tokens per string; zero tokens gives the empty header.
    std::uniform_int_distribution<int> len(0, 24);
    for (int trial = 0; trial < 3000; ++trial) {
        std::string text;
        for (int i = len(rng); i > 0; --i) text += kTokens[pick(rng)];
        expectRulesOrLooseRefusal(text);
        // The loop stops at the first failure instead of repeating it thousands of times in the
        // output.
        if (HasFailure()) return;
    }
}

// Dictionaries put together from right and wrong keys, values, separators
// and ends, so that the rules both read and refuse a good share of them.
TEST(NpyScanner, RandomDictionariesAreReadOrRefusedByTheRules) {
    // Each pool starts with its correct form, at index 0, which is what is used when rare() is
    // false.
    const std::vector<std::string> keys[] = {
        {"'descr'", "\"descr\"", "'descr\"", "descr", "'Descr'"},
        {"'fortran_order'", "\"fortran_order\"", "'fortran_order '"},
        {"'shape'", "\"shape\"", "'xhape'", "u'shape'"},
    };
    const std::vector<std::string> values[] = {
        {"'<f8'", "\"<i4\"", "'<u8'", "'>f8'", "'|u1'", "''", "[('a', '<f8')]", "'<f\n8'", "'<f' '8'"},
        {"True", "False", "false", "0", "Truex", "True\n"},
        {"()", "(5)", "(5,)", "(3, 4)", "(3L, 4L)", "(0xc,)", "(+3,)", "(-3,)", "(abc,)", "(,)", "(3,\n4)", "(04,)",
         "(99999999999999999999,)", "[3]", "(3", "(0, 00)", "(3 L,)", "( 2 ,\t3 , )"},
    };
    const std::string colons[] = {": ", ":", " : ", ":\n", "", "\t:\f"};
    const std::string separators[] = {", ", ",", ",\n", " ", ",,", ", # c\n", ",\r\n "};
    const std::string starts[] = {"{", " \t{", "", "{\n", "\n{"};
    const std::string ends[] = {"}", ", }", "}   ", "} x", "}\n", "", "}\t", ", }\nx"};
    std::mt19937 rng(2024);
    auto pick = [&rng](const auto& pool) {
        return pool[std::uniform_int_distribution<size_t>(0, std::size(pool) - 1)(rng)];
    };
    // rare() is true about one time in six, so most pieces stay correct and many headers are
    // readable.
    auto rare = [&rng] { return std::uniform_int_distribution<int>(0, 5)(rng) == 0; };
    int read = 0, refusedByRules = 0;
    for (int trial = 0; trial < 5000; ++trial) {
        size_t order[] = {0, 1, 2};
        // Shuffling the key order checks that the rules do not depend on it.
        std::shuffle(std::begin(order), std::end(order), rng);
        std::string text = rare() ? pick(starts) : "{";
        // A count other than 3 drops keys or, with 4, repeats order[0], since i % 3 wraps.
        const size_t count = rare() ? std::uniform_int_distribution<size_t>(0, 4)(rng) : 3;
        for (size_t i = 0; i < count; ++i) {
            const size_t k = order[i % 3];
            if (i > 0) text += rare() ? pick(separators) : ", ";
            text += rare() ? pick(keys[k]) : keys[k][0];
            text += rare() ? pick(colons) : ": ";
            // The usual value is drawn from the first three of its pool, so common cases vary too.
            text += rare() ? pick(values[k]) : values[k][std::uniform_int_distribution<size_t>(0, 2)(rng)];
        }
        text += rare() ? pick(ends) : ", }";
        const RulesOutcome outcome = expectRulesOrLooseRefusal(text);
        read += outcome.accepted;
        refusedByRules += outcome.refusedByRules;
        if (HasFailure()) return;
    }
    // Both limits make sure the generator exercises both reading and refusing, not only one of
    // them.
    EXPECT_GT(read, 1000);
    EXPECT_GT(refusedByRules, 1000);
}

// Keys repeated without completing their value, as in the headers that made
// an earlier scanner start over at every repetition: the loose refusals stay
// the regular expressions' (kept short here: std::regex recurses per byte).
TEST(NpyScanner, RepeatedUnfinishedKeysKeepTheLooseRefusals) {
    // Each unit opens a value and never finishes it. Repeating it past 600 characters tests a
    // scanner that must not start over at each repetition.
    const std::string units[] = {"'shape': (",   "'shape': (1, 2, ",  "\"shape\": (", "'shape'  :  (  ",
                                 "'shape':(1\r", "'fortran_order': ", "'shape': (\n"};
    const std::string tails[] = {"", ")", "\nx", "\r)", " \n )", "1)"};
    for (const std::string& unit : units)
        for (const std::string& tail : tails) {
            std::string text;
            while (text.size() < 600) text += unit;
            expectRulesOrLooseRefusal(text + tail);
            // The same text is also embedded between a valid descr and a later complete shape,
            // where a repeated or unfinished key must still be refused the same way.
            expectRulesOrLooseRefusal("{'descr': '<i4', " + text + tail + " 'shape': (3,)}");
        }
}

// What the rules read, and what they refuse, with the exception's family.
std::string outcomeOf(const std::string& text) {
    // The output has the form "<descr> (d1, d2) C|F", for example "<f8 (3, 4) C". Refusals are
    // prefixed with their exception family.
    try {
        const NpyHeader h = parseNpyHeader(text);
        std::string out = dtypeToString(h.dtype) + " (";
        for (size_t i = 0; i < h.shape.size(); ++i) out += (i > 0 ? ", " : "") + std::to_string(h.shape[i]);
        return out + (h.fortran_order ? ") F" : ") C");
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    } catch (const std::logic_error& e) {
        return std::string("logic_error: ") + e.what();
    }
}

struct RuleCase {
    const char* name;
    std::string text;
    std::string outcome;
};

class NpyHeaderRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(NpyHeaderRules, ReadOrRefused) { EXPECT_EQ(outcomeOf(GetParam().text), GetParam().outcome); }

INSTANTIATE_TEST_SUITE_P(
    Headers, NpyHeaderRules,
    ::testing::Values(
        RuleCase{"numpy", "{'descr': '<f8', 'fortran_order': False, 'shape': (3, 4), }" + std::string(58, ' '),
                 "<f8 (3, 4) C"},
        RuleCase{"python2", "{'descr': '<u4', 'fortran_order': True, 'shape': (3L, 4L), }     ", "<u4 (3, 4) F"},
        RuleCase{"one-without-comma", "{'descr': '<f8', 'fortran_order': False, 'shape': (5)}", "<f8 (5) C"},
        RuleCase{"largest", "{'descr': '<i8', 'fortran_order': False, 'shape': (18446744073709551615, 0)}",
                 "<i8 (18446744073709551615, 0) C"},
        RuleCase{"line-breaks", "\t {\"shape\":\n(2,\r3),\r\n 'descr': \"<i4\", 'fortran_order'\f:\tTrue}",
                 "<i4 (2, 3) F"},
        RuleCase{"lacks", "{'descr': '<f8', 'shape': (3, 4)}",
                 "runtime_error: NPY header lacks the key 'fortran_order'"},
        RuleCase{"repeats", "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), \"shape\": (4,)}",
                 "runtime_error: NPY header repeats the key 'shape'"},
        RuleCase{"unknown-key", "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), 'x\xff': 1}",
                 "runtime_error: NPY header has an unknown key 'x\\xff'"},
        RuleCase{"hex", "{'descr': '<f8', 'fortran_order': False, 'shape': (0xc,)}",
                 "runtime_error: NPY shape dimension is not a decimal number: 0xc"},
        RuleCase{"fortran", "{'descr': '<f8', 'fortran_order': None, 'shape': (3,)}",
                 "runtime_error: NPY fortran_order is not True or False"},
        RuleCase{"text-after", "{'descr': '<f8', 'fortran_order': False, 'shape': (3,)} x",
                 "runtime_error: NPY header has text after the dictionary"},
        RuleCase{"after-newline", "{'descr': '<f8', 'fortran_order': False, 'shape': (3,)}\n ",
                 "runtime_error: NPY header has text after its newline"},
        RuleCase{"unclosed", "{'descr': '<f8', 'fortran_order': False, 'shape': (3,)",
                 "runtime_error: NPY header's dictionary is not closed"},
        RuleCase{"not-a-dictionary", "('descr', '<f8')", "runtime_error: NPY header is not a dictionary"},
        // Dimensions past 64 bits: the loose reading refused them, but saw no
        // shape running across a line break; the rules refuse that one.
        RuleCase{"too-big", "{'descr': '<f8', 'fortran_order': False, 'shape': (18446744073709551616,)}",
                 "logic_error: stoull argument out of range"},
        RuleCase{"too-big-next-line", "{'descr': '<f8', 'fortran_order': False, 'shape': (1,\n18446744073709551616)}",
                 "runtime_error: NPY shape dimension does not fit in 64 bits: 18446744073709551616"},
        RuleCase{"loose-letters", "{'descr': '<f8', 'shape': (abc,)}", "logic_error: invalid stoull argument"},
        RuleCase{"loose-negative", "{'shape': (-3,)}", "runtime_error: NPY shape dimension is negative: -3"}),
    caseName);

TEST(NpyScanner, ErrorsCarryTheirExactTexts) {
    struct Case {
        std::string text;
        std::string what;
    };
    const Case cases[] = {
        {"{'shape': (abc,)}", "invalid stoull argument"},
        {"{'shape': (-,)}", "invalid stoull argument"},
        {"{'shape': (18446744073709551616,)}", "stoull argument out of range"},
        {"{'shape': (-3,)}", "NPY shape dimension is negative: -3"},
        {"{'descr': [('a', '<f8')]}", "NPY descr must be a single quoted type string"},
        {"{'descr': ''}", "NPY descr must be a single quoted type string"},
        {"{'descr': '>i4'}", "Big-endian NPY files are not supported"},
        {"{'descr': 'float64'}", "Unknown NPY dtype: float64"},
    };
    for (const Case& c : cases) {
        try {
            parseNpyHeader(c.text);
            ADD_FAILURE() << c.text;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.what) << c.text;
        }
    }
}

// INT64 with shape {2, 3} is six elements of 8 bytes, so exactly 48 data bytes.
TEST(NpyMemory, RoundTripAndBoundsOfEveryPrefix) {
    NpyArray a;
    a.header.dtype = NpyDataType::INT64;
    a.header.shape = {2, 3};
    for (uint8_t i = 0; i < 48; ++i) a.data.push_back(i);
    const std::vector<uint8_t> bytes = saveNpyToMemory(a);
    const NpyArray b = loadNpyFromMemory(bytes);
    EXPECT_EQ(b.header.dtype, NpyDataType::INT64);
    EXPECT_EQ(b.header.shape, a.header.shape);
    EXPECT_EQ(b.data, a.data);
    // Every truncation is refused without reading past the buffer.
    for (size_t n = 0; n < bytes.size(); ++n) {
        const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_THROW(loadNpyFromMemory(cut), std::exception) << n;
    }
}

TEST(NpyMemory, CountOverflowIsRefusedBeforeTheSizeCheck) {
    NpyHeader h;
    // 2^32 times 2^32 is 2^64, which overflows the element count.
    h.shape = {uint64_t{1} << 32, uint64_t{1} << 32};
    EXPECT_THROW(npyElementCount(h), std::runtime_error);
    // 2^61 elements fit as a count, but at 8 bytes each they make 2^64 bytes, so only the byte
    // count throws. The default dtype is float64, as the '<f8' headers above show.
    h.shape = {uint64_t{1} << 61};
    EXPECT_EQ(npyElementCount(h), uint64_t{1} << 61);
    EXPECT_THROW(npyByteCount(h), std::runtime_error);
    // A leading zero makes the product 0, so the huge dimensions after it are not reported as
    // overflow.
    h.shape = {0, ~uint64_t{0}, ~uint64_t{0}};
    EXPECT_EQ(npyByteCount(h), 0u);
}

TEST(NpyFile, WriteReadAndFailures) {
    const std::string path = tempPath("rw.npy");
    NpyArray a;
    a.header.dtype = NpyDataType::FLOAT32;
    // FLOAT32 with shape {3} needs 12 bytes.
    a.header.shape = {3};
    a.data.assign(12, 0xAB);
    saveNpy(path, a);
    const NpyArray b = loadNpy(path);
    EXPECT_EQ(b.data, a.data);
    EXPECT_EQ(b.header.dtype, NpyDataType::FLOAT32);

    // A destination that refuses the header leaves nothing half done.
    EXPECT_THROW(loadNpyInto(path, [](const NpyHeader&, uint64_t) -> void* { throw std::invalid_argument("no"); }),
                 std::invalid_argument);
    // A file that shrinks after its header was checked is a read error, not data.
    try {
        // The callback runs after the header has been checked. It shrinks the file to the 128-byte
        // header plus 4 of the 12 data bytes, and the loader must then report a read error instead
        // of returning the short data.
        loadNpyInto(path, [&](const NpyHeader&, uint64_t bytes) -> void* {
            std::filesystem::resize_file(path, 128 + 4);
            // The vector is static so the buffer outlives the lambda that returns its pointer.
            static std::vector<uint8_t> sink;
            sink.resize(bytes);
            return sink.data();
        });
        ADD_FAILURE() << "short read accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read file: " + path);
    }
    std::filesystem::remove(path);

    auto message = [](auto&& fn) {
        try {
            fn();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    // The temp directory itself exists but is not a regular file, so both reading and writing it
    // fail to open.
    const std::string dir = std::filesystem::temp_directory_path().string();
    EXPECT_EQ(message([&] { loadNpy(dir); }), "Cannot open file for reading: " + dir);
    // The file at path was removed just above.
    EXPECT_EQ(message([&] { loadNpy(path); }), "Cannot open file for reading: " + path);
    // A path with an embedded NUL names no file (it is not cut short at the
    // NUL), and the message shows all of it.
    EXPECT_EQ(message([&] { loadNpy(std::string("/dev/null\0x", 11)); }),
              "Cannot open file for reading: /dev/null\\x00x");
    EXPECT_EQ(message([&] { saveNpy(dir, a); }), "Cannot open file for writing: " + dir);
    const std::string fifo = tempPath("fifo");
    // A FIFO is not a regular file; both the load and the save must refuse it with the open
    // messages.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(message([&] { loadNpy(fifo); }), "Cannot open file for reading: " + fifo);
    EXPECT_EQ(message([&] { saveNpy(fifo, a); }), "Cannot open file for writing: " + fifo);
    std::filesystem::remove(fifo);
    if (std::filesystem::exists("/dev/full")) {
        // Writes to /dev/full fail with ENOSPC. The message adds the system's text after the path.
        EXPECT_EQ(message([&] { saveNpy("/dev/full", a); }), "Cannot write file: /dev/full: No space left on device");
    }
}

// Data of another length than the header describes would make a file no
// reader takes: refused before the old file is touched, in memory as before.
TEST(NpyFile, DataNotFillingTheHeaderAreRefusedBeforeTheFileIsTouched) {
    const std::string path = tempPath("kept.npy");
    NpyArray good;
    good.header.shape = {2};
    // Shape {2} of the default float64 holds 16 bytes, which this data fills.
    good.data.assign(16, 0x11);
    saveNpy(path, good);
    struct Case {
        std::vector<uint64_t> shape;
        size_t bytes;
        const char* what;
    };
    // Each case's data length differs from what its shape implies; for example {3} needs 24 bytes
    // and {1} needs 8, but both are given 16. The last case's element count overflows.
    for (const Case& c : {Case{{}, 0, "NPY data size does not match the header"},
                          Case{{3}, 16, "NPY data size does not match the header"},
                          Case{{1}, 16, "NPY data size does not match the header"},
                          Case{{uint64_t{1} << 62, 4}, 0, "NPY array size overflows 64 bits"}}) {
        NpyArray bad;
        bad.header.shape = c.shape;
        bad.data.assign(c.bytes, 0x22);
        try {
            saveNpy(path, bad);
            ADD_FAILURE() << c.what;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.what);
        }
        // After every refused save, the earlier good file must still load unchanged.
        EXPECT_EQ(loadNpy(path).data, good.data);
    }
    NpyArray empty;
    // A default array saves to a 128-byte buffer, the header alone.
    EXPECT_EQ(saveNpyToMemory(empty).size(), 128u);
    std::filesystem::remove(path);
}

// loadNpy reads the data in pieces; sizes on both sides of a piece's length
// (128 KiB) and a large one come back byte for byte, as loadNpyFromMemory
// reads them from the same bytes.
class NpyLoadSizes : public ::testing::TestWithParam<uint64_t> {};

TEST_P(NpyLoadSizes, FileGivesTheBytesWritten) {
    NpyArray a;
    a.header.dtype = NpyDataType::UINT32;
    // Four bytes per UINT32 element, so each parameter must be a multiple of 4.
    a.header.shape = {GetParam() / 4};
    a.data.resize(GetParam());
    // Seeding with the size gives each case its own bytes, so data from another case cannot pass
    // by chance.
    std::mt19937 rng(static_cast<uint32_t>(GetParam()));
    for (uint8_t& b : a.data) b = static_cast<uint8_t>(rng());
    const std::string path = tempPath("sizes.npy");
    saveNpy(path, a);
    const NpyArray b = loadNpy(path);
    std::filesystem::remove(path);
    EXPECT_EQ(b.header.shape, a.header.shape);
    EXPECT_TRUE(b.data == a.data);
    // The memory round trip must give the same bytes as the file load.
    EXPECT_TRUE(b.data == loadNpyFromMemory(saveNpyToMemory(a)).data);
}

// These sizes sit just below, at, and just past 128 KiB, plus several-piece loads where the last
// piece is partial.
INSTANTIATE_TEST_SUITE_P(AroundTheReadPiece, NpyLoadSizes,
                         ::testing::Values(0, 4, (128u << 10) - 4, 128u << 10, (128u << 10) + 4, (384u << 10) + 8,
                                           (9u << 20) + 12));

namespace {

// The bytes of a one-dimensional file of `count` elements of type `descr`
// followed by `dataBytes` bytes of data.
std::vector<uint8_t> npyBytes(const std::string& descr, uint64_t count, uint64_t dataBytes) {
    // The header is built by hand so that the count, data length and descr can disagree in ways
    // saveNpy would refuse to write.
    std::string text =
        "{'descr': '" + descr + "', 'fortran_order': False, 'shape': (" + std::to_string(count) + ",), }";
    // Spaces are added so that 10 bytes of prefix, the text and the newline reach a multiple of
    // 64. For example, with 10 + text = 80, 80 % 64 = 16, so 47 spaces and the newline bring it to
    // 128.
    text += std::string(63 - (10 + text.size()) % 64, ' ') + "\n";
    // The header length is written as two little-endian bytes after the 8 bytes of magic and
    // version.
    const std::string head = std::string("\x93NUMPY\x01\x00", 8) + static_cast<char>(text.size() & 0xFF) +
                             static_cast<char>(text.size() >> 8) + text;
    std::vector<uint8_t> out(head.begin(), head.end());
    // 0x5A fills the data; its values do not matter, only its length.
    out.resize(out.size() + dataBytes, 0x5A);
    return out;
}

// A loader and the name its price goes by.
struct PricedLoader {
    const char* name;
    NpyArray (*load)(const std::vector<uint8_t>& bytes);
    // what is the phrase the loader's bad_alloc message starts with.
    const char* what;
};

NpyArray fromFile(const std::vector<uint8_t>& bytes) {
    const std::string path = tempPath("priced.npy");
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Removed deletes the file when the function returns, even if loadNpy throws. path is declared
    // first, so it outlives the reference.
    struct Removed {
        const std::string& path;
        ~Removed() { std::filesystem::remove(path); }
    } removed{path};
    return loadNpy(path);
}

// What load(bytes) throws, "<type>: <text>", or "loaded N bytes".
std::string outcome(const PricedLoader& loader, const std::vector<uint8_t>& bytes) {
    try {
        return "loaded " + std::to_string(loader.load(bytes).data.size()) + " bytes";
    } catch (const std::bad_alloc& e) {
        return std::string("bad_alloc: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
}

class NpyPricedLoad : public ::testing::TestWithParam<PricedLoader> {};

}  // namespace

// The data's copy is priced once the header has passed every check: one byte
// too few is refused by name, and input the checks refuse keeps its own
// message under the same limit.
TEST_P(NpyPricedLoad, RefusedByNameOnlyAfterTheHeaderChecks) {
    const PricedLoader& loader = GetParam();
    constexpr uint64_t kCount = 1250;  // 10,000 bytes of float64
    constexpr uint64_t kBytes = 8 * kCount;
    {
        // A limit of exactly the data's size lets the copy through.
        const kavil::ScopedMemoryLimit limit(kBytes);
        EXPECT_EQ(outcome(loader, npyBytes("<f8", kCount, kBytes)), "loaded 10000 bytes");
    }
    // One byte less is refused. 9,999 and 10,000 bytes both show as 10.0 kB at one decimal.
    const kavil::ScopedMemoryLimit limit(kBytes - 1);
    EXPECT_EQ(outcome(loader, npyBytes("<f8", kCount, kBytes)),
              std::string("bad_alloc: ") + loader.what + " needs 10.0 kB, more than the 10.0 kB available");
    // Eight bytes short of the header's size is refused as short data, not as too costly, because
    // the size check comes before the pricing.
    EXPECT_EQ(outcome(loader, npyBytes("<f8", kCount, kBytes - 8)), "runtime_error: NPY data size exceeds buffer size");
    // An unknown or big-endian type keeps its own message under the same tight limit.
    EXPECT_EQ(outcome(loader, npyBytes("|u1", kCount, kBytes)), "runtime_error: Unknown NPY dtype: |u1");
    EXPECT_EQ(outcome(loader, npyBytes(">f8", kCount, kBytes)),
              "runtime_error: Big-endian NPY files are not supported");
    // Raw types are read as they are: priced the same.
    EXPECT_EQ(outcome(loader, npyBytes("<i8", kCount, kBytes)),
              std::string("bad_alloc: ") + loader.what + " needs 10.0 kB, more than the 10.0 kB available");
}

INSTANTIATE_TEST_SUITE_P(Loaders, NpyPricedLoad,
                         ::testing::Values(PricedLoader{"memory", &loadNpyFromMemory, "copying the NPY data"},
                                           PricedLoader{"file", &fromFile, "the NPY data"}),
                         [](const auto& info) { return std::string(info.param.name); });
