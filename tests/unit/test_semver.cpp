/*
 * Checks parse_semantic_version against two tables of inputs. Accepted strings must fill major,
 * minor, patch, pre-release and build exactly, including hyphen-only identifiers and build
 * metadata with leading zeros. Rejected strings must produce an error message containing a given
 * phrase; they cover missing or extra parts, leading zeros, stray characters, empty identifiers
 * and numbers that overflow 64 bits. A final test checks that the message quotes the input and
 * names the part at fault.
 */
#include <tressal/config.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

struct GoodCase {
    std::string text;
    tressal::SemVer expected;
};

class SemverAccepts : public ::testing::TestWithParam<GoodCase> {};

// Compares the whole SemVer value, so a part parsed into the wrong field also fails.
TEST_P(SemverAccepts, ParsesEveryPart) {
    const auto& c = GetParam();
    auto parsed = tressal::parse_semantic_version(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected);
}

// Each row gives the text, then major, minor, patch, pre-release and build. In '1.2.3-rc-1' only
// the first hyphen separates, so '1.0.0--' yields the pre-release '-'. 18446744073709551615 is
// 2^64 - 1, the largest value a 64-bit part can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, SemverAccepts,
    ::testing::Values(GoodCase{"1.0.7", {1, 0, 7, "", ""}},  // the product's own version
                      GoodCase{"0.0.0", {0, 0, 0, "", ""}},
                      GoodCase{"10.20.30", {10, 20, 30, "", ""}},
                      GoodCase{"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
                      GoodCase{"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
                      GoodCase{"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
                      GoodCase{"1.0.0-x.7.z.92", {1, 0, 0, "x.7.z.92", ""}},
                      GoodCase{"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
                      GoodCase{"1.0.0--", {1, 0, 0, "-", ""}},
                      GoodCase{"1.0.0-0A.is.legal", {1, 0, 0, "0A.is.legal", ""}},
                      GoodCase{"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
                      GoodCase{"1.0.0+001", {1, 0, 0, "", "001"}},  // build numbers may lead with zero
                      GoodCase{"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
                      GoodCase{"1.0.0+21AF26D3---117B344092BD", {1, 0, 0, "", "21AF26D3---117B344092BD"}},
                      GoodCase{"1.2.3-rc-1+build-2", {1, 2, 3, "rc-1", "build-2"}},
                      GoodCase{"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}}));

// reason is matched as a substring, so the wording around it may change without breaking a row.
struct BadCase {
    std::string text;
    std::string reason;  // a word the error must carry
};

class SemverRejects : public ::testing::TestWithParam<BadCase> {};

TEST_P(SemverRejects, GivesAnError) {
    const auto& c = GetParam();
    auto parsed = tressal::parse_semantic_version(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().message.find(c.reason), std::string::npos) << parsed.error().message;
}

// Numeric pre-release identifiers such as '01' may not lead with zero, while build metadata may. A
// second '+' fails the character check, and 18446744073709551616 is 2^64.
INSTANTIATE_TEST_SUITE_P(
    Table, SemverRejects,
    ::testing::Values(BadCase{"", "empty"},
                      BadCase{"1", "MAJOR.MINOR.PATCH"},
                      BadCase{"1.2", "MAJOR.MINOR.PATCH"},
                      BadCase{"1.2.3.4", "more than three"},
                      BadCase{"01.2.3", "leading zero"},
                      BadCase{"1.02.3", "leading zero"},
                      BadCase{"1.2.03", "leading zero"},
                      BadCase{"v1.2.3", "digit"},
                      BadCase{" 1.2.3", "digit"},
                      BadCase{"1.2.3 ", "digit"},
                      BadCase{"1..3", "empty"},
                      BadCase{".1.2", "empty"},
                      BadCase{"1.2.", "empty"},
                      BadCase{"-1.2.3", "MAJOR.MINOR.PATCH"},
                      BadCase{"1.2.3-", "pre-release is empty"},
                      BadCase{"1.2.3+", "build metadata is empty"},
                      BadCase{"1.2.3-+b", "pre-release is empty"},
                      BadCase{"1.2.3-a..b", "empty identifier"},
                      BadCase{"1.2.3-a.", "empty identifier"},
                      BadCase{"1.2.3+a..b", "empty identifier"},
                      BadCase{"1.2.3-01", "leading zero"},
                      BadCase{"1.2.3-a.00", "leading zero"},
                      BadCase{"1.2.3-a_b", "[0-9A-Za-z-]"},
                      BadCase{"1.2.3+a+b", "[0-9A-Za-z-]"},
                      BadCase{"1.2.3-\xc3\xa9", "[0-9A-Za-z-]"},
                      BadCase{"18446744073709551616.0.0", "64 bits"},  // one past the largest
                      BadCase{"1.99999999999999999999.0", "64 bits"}));

// The message must quote the whole input and name the minor part, since 'x' is not a number.
TEST(Semver, ErrorNamesTheText) {
    auto parsed = tressal::parse_semantic_version("1.x.0");
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message.find("\"1.x.0\""), std::string::npos) << parsed.error().message;
    EXPECT_NE(parsed.error().message.find("minor"), std::string::npos) << parsed.error().message;
}

}  // namespace
