// Building and reading the hand-over message.
#include <tressal/single_instance.hpp>

#include <gtest/gtest.h>

using tressal::single_instance::build_second_instance_message;
using tressal::single_instance::HandOver;
using tressal::single_instance::parse_second_instance_text;

namespace {

using namespace std::string_literals;

// The bytes that parsing puts in place of each invalid UTF-8 subpart; the overlong, surrogate and
// out-of-range rows below expect one copy per offending byte.
const std::string fffd = "\xEF\xBF\xBD";

// One table row: name becomes the gtest case name, text is the raw received bytes, written with
// the s suffix so embedded NULs are kept, and expected is the folder and argument list parsing
// must return.
struct ParseCase {
    const char* name;
    std::string text;
    HandOver expected;
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, ReadsFolderAndArguments) {
    const auto& c = GetParam();
    EXPECT_EQ(parse_second_instance_text(c.text), c.expected);
}

// Together the rows fix these rules: the text ends at the first NUL, or at its end if there is
// none; everything before the first '|' is the folder; every later '|' starts a new argument, so
// empty arguments survive; text with no '|' is a folder with no arguments; and invalid UTF-8 is
// replaced without swallowing a following '|'.
INSTANTIATE_TEST_SUITE_P(
    SecondInstanceText, ParseTable,
    ::testing::Values(
        ParseCase{"empty_text", ""s, {"", {}}},
        ParseCase{"only_the_nul", "\0"s, {"", {}}},
        ParseCase{"no_bar_is_folder_alone", "/home/ada\0"s, {"/home/ada", {}}},
        ParseCase{"folder_and_arguments", "/home/ada|/usr/bin/fenwo|--x|y z\0"s,
                  {"/home/ada", {"/usr/bin/fenwo", "--x", "y z"}}},
        ParseCase{"trailing_bar_gives_empty_last_argument", "/d|prog|\0"s, {"/d", {"prog", ""}}},
        ParseCase{"no_folder", "|prog\0"s, {"", {"prog"}}},
        ParseCase{"only_bars", "||\0"s, {"", {"", ""}}},
        ParseCase{"empty_arguments_kept", "/d|a||b\0"s, {"/d", {"a", "", "b"}}},
        ParseCase{"text_ends_at_first_nul", "/d|a\0|b\0"s, {"/d", {"a"}}},
        ParseCase{"nul_first_gives_nothing", "\0/d|a\0"s, {"", {}}},
        ParseCase{"missing_nul_reads_everything", "/d|a"s, {"/d", {"a"}}},
        ParseCase{"valid_utf8_kept", "/h\xC3\xBC|\xE2\x82\xAC|\xF0\x9F\x98\x80\0"s,
                  {"/h\xC3\xBC", {"\xE2\x82\xAC", "\xF0\x9F\x98\x80"}}},
        ParseCase{"invalid_byte_replaced", "/d\xFF|p\0"s, {"/d" + fffd, {"p"}}},
        // A cut-off sequence is one replacement, and the '|' that cut it still splits.
        ParseCase{"truncated_sequence_before_bar", "\xF0\x9F\x98|x\0"s, {fffd, {"x"}}},
        ParseCase{"truncated_sequence_at_end", "a|\xE2\x82\0"s, {"a", {fffd}}},
        // Maximal subparts: a lead byte whose next byte is out of range stands alone.
        ParseCase{"overlong_two_byte", "\xC0\xAF|\0"s, {fffd + fffd, {""}}},
        ParseCase{"overlong_three_byte", "\xE0\x80\xAF\0"s, {fffd + fffd + fffd, {}}},
        ParseCase{"surrogate", "\xED\xA0\x80\0"s, {fffd + fffd + fffd, {}}},
        ParseCase{"above_unicode", "\xF4\x90\x80\x80\0"s, {fffd + fffd + fffd + fffd, {}}},
        ParseCase{"lone_continuation", "\x80" "a\0"s, {fffd + "a", {}}},
        ParseCase{"bad_second_byte_restarts", "\xE2" "A|\0"s, {fffd + "A", {""}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The message carries tag 1542, and its text is the folder, a '|', the arguments joined by '|',
// then exactly one terminating NUL.
TEST(SecondInstanceMessage, BuildsFolderBarArgumentsAndNul) {
    auto message = build_second_instance_message("/home/ada", {"/usr/bin/fenwo", "--open", "x y"});
    EXPECT_EQ(message.tag, 1542u);
    EXPECT_EQ(message.text, "/home/ada|/usr/bin/fenwo|--open|x y\0"s);
}

// A missing folder leaves an empty field before the first '|'. The '|' is written even with no
// arguments, and empty arguments keep their separators.
TEST(SecondInstanceMessage, BuildsWithoutFolderOrArguments) {
    EXPECT_EQ(build_second_instance_message(std::nullopt, {"prog"}).text, "|prog\0"s);
    EXPECT_EQ(build_second_instance_message("/d", {}).text, "/d|\0"s);
    EXPECT_EQ(build_second_instance_message("/d", {"a", "", "b"}).text, "/d|a||b\0"s);
}

// Arguments are not escaped, so a '|' inside one becomes an extra split on the receiving side:
// "a|b" arrives as two arguments.
TEST(SecondInstanceMessage, BarInsideAnArgumentSplitsIt) {
    auto text = build_second_instance_message("/d", {"prog", "a|b"}).text;
    EXPECT_EQ(parse_second_instance_text(text), (HandOver{"/d", {"prog", "a", "b"}}));
}

// These arguments contain no '|', so the list comes back as sent: an empty argument in the middle,
// ':' and '?' in a URL, non-ASCII bytes and a folder with a space all survive unchanged.
TEST(SecondInstanceMessage, RoundTripsPlainArguments) {
    std::vector<std::string> args = {"/usr/bin/fenwo", "", "https://127.0.0.1:8080/x?y=1", "\xC3\xBC"};
    auto text = build_second_instance_message("/home/ada/folder with space", args).text;
    EXPECT_EQ(parse_second_instance_text(text), (HandOver{"/home/ada/folder with space", args}));
}

}  // namespace
