// The JSON reader for page messages: it must accept and refuse exactly what
// the JSON library's own parser does, with the same values and number types,
// while reading long strings a word at a time.
#include "core/json_reader.hpp"
#include "core/page_message.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using tressal::Json;
using tressal::read_json;

constexpr size_t unlimited = static_cast<size_t>(-1);

// Same value and same types all the way down (1, 1u and 1.0 compare equal
// as Json, but reach handlers differently).
bool same(const Json& a, const Json& b) {
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
    case Json::value_t::array:
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i]))
                return false;
        return true;
    case Json::value_t::object: {
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
            if (it.key() != jt.key() || !same(*it, *jt))
                return false;
        return true;
    }
    case Json::value_t::number_float:
        return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default:
        return a == b;
    }
}

// The library's verdict on `text`: the value, or nullopt when it refuses it.
std::optional<Json> library(std::string_view text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

void expect_agrees(std::string_view text) {
    auto ours = read_json(text, unlimited);
    auto theirs = library(text);
    ASSERT_EQ(ours.has_value(), theirs.has_value()) << "text: " << text;
    if (ours) {
        EXPECT_TRUE(same(*ours, *theirs)) << "text: " << text << "\nours: " << ours->dump()
                                          << "\ntheirs: " << theirs->dump();
    }
}

TEST(JsonReader, AgreesWithTheLibraryOnEveryForm) {
    const std::vector<std::string> texts = {
        // values and blanks
        "null", "true", "false", " \t\r\n1 \n", "\xEF\xBB\xBF{}", "\xEF\xBB{}", "{}", "[]", "[ ]", "{ }",
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", R"([[[[]]],[{}],{"":""}])",
        R"({"k":1,"k":[2],"k":{"x":3}})",  // a repeated name keeps the last value
        R"({"k":[1,2],"k":5})", R"([1,[2,[3,[4]]],5])",
        // numbers and their types
        "0", "-0", "-0.0", "0.0", "1", "-1", "123456789", "9223372036854775807", "9223372036854775808",
        "-9223372036854775808", "-9223372036854775809", "18446744073709551615", "18446744073709551616",
        "1.5", "-1.5e10", "1E5", "1e+5", "1e-5", "2.5E-3", "0.1", "1e308", "1.7976931348623157e308",
        "1e309", "-1e400", "1e-400", "-1e-400", "5e-324", "2e-324", "123.456e-789", "0e0",
        "4.9406564584124654e-324", "1234567890123456789012345678901234567890",
        "01", "00", "-", "-a", "+1", ".5", "1.", "1.e5", "1e", "1e+", "--1", "0x10", "1 2", "NaN", "Infinity",
        "[1,]", "[,1]", "[1 2]", "{\"a\" 1}", "{\"a\":}", "{\"a\":1,}", "{,}", "{1:2}", "{'a':1}", "[", "]",
        "{", "}", "[[]", "[]]", "{\"a\":1}}", "\"", "\"abc", "tru", "truee", "nul", "nulll", "falsey", "",
        " ", "// x\n1", "/* x */ 1", "1 // x", "\0", "1\0", std::string("[1,\0]", 5), "[1]x", "{}{}", "[][]",
        // strings, escapes and UTF-8
        R"("")", R"("abc")", R"("\"\\\/\b\f\n\r\t")", R"("\u0000")", R"("\u0041\u00e9\u4e2d\uffff")",
        R"("\uD83D\uDE00")", R"("\u12")", R"("\u12G4")", R"("\x")", R"("\U0041")", R"("\)", R"("\")",
        "\"tab\there\"", "\"line\nbreak\"", "\"\x1f\"", "\"\x7f\"", "\"caf\xC3\xA9\"", "\"\xE4\xB8\xAD\"",
        "\"\xF0\x9F\x98\x80\"", "\"\xC0\x80\"", "\"\xC1\xBF\"", "\"\xE0\x80\xAF\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"", "\"\x80\"", "\"\xC3\"", "\"\xE4\xB8\"", "\"\xFF\"",
        "\xC3\xA9", "[\"a\",\"b\\\\\",\"c\\\"\"]", R"({"\u0061":1})", R"({"a\"b":"c\\"})",
    };
    for (const auto& text : texts)
        expect_agrees(text);
}

// Long strings are read eight bytes at a time: whatever sits at any offset
// of a word, or straddles two, must be seen.
TEST(JsonReader, FindsEveryByteAtEveryOffsetOfAWord) {
    const std::vector<std::string> specials = {"\\n",   "\\\"",   "\\\\",          "\\u00e9", "\xC3\xA9",
                                               "\xF0\x9F\x98\x80", "\x01", "\x1f", "\x80",   "\xC3",
                                               "\"",    "\x7f"};
    for (const auto& special : specials) {
        for (size_t before = 0; before < 20; ++before) {
            for (size_t after : {0, 1, 7, 8, 9, 17}) {
                const std::string text = "\"" + std::string(before, 'a') + special + std::string(after, 'b') + "\"";
                expect_agrees(text);
            }
        }
    }
}

// Random damage to well-formed calls: wherever the library refuses a text,
// so does the reader, and wherever it accepts, both read the same value.
TEST(JsonReader, AgreesWithTheLibraryOnDamagedText) {
    const std::vector<std::string> seeds = {
        R"({"cmd":"get_env_var","callback":1,"error":2,"payload":{"name":"HOME"}})",
        R"({"cmd":"x","callback":3,"error":4,"payload":[1,-2.5e3,true,null,"a\u00e9\n",{"k":[]}]})",
        "{\"cmd\":\"caf\xC3\xA9\",\"callback\":5,\"error\":6,\"payload\":\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"}",
    };
    static constexpr char alphabet_chars[] = "{}[]\":,\\/ 0123456789.eE+-tfnulrasbu\x00\x1f\x7f\x80\xC3\xE4\xF0";
    const std::string alphabet(alphabet_chars, sizeof alphabet_chars - 1);
    std::mt19937 random(20261213);
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[random() % seeds.size()];
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text[at] = alphabet[random() % alphabet.size()]; break;
            case 1: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
            default: text.erase(at, 1); break;
            }
        }
        // A lone surrogate escape is the one form the two read differently.
        if (!library(text) && (text.find("\\ud") != std::string::npos || text.find("\\uD") != std::string::npos))
            continue;
        expect_agrees(text);
        if (HasFatalFailure())
            return;
    }
}

TEST(JsonReader, ReadsLoneSurrogateEscapesAsReplacementCharacters) {
    struct Case {
        std::string text;
        std::string value;
    };
    const std::vector<Case> cases = {
        {R"("\ud800")", "\xEF\xBF\xBD"},
        {R"("\udc00x")", "\xEF\xBF\xBDx"},
        {R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
        {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
        {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"("\ud83d\ude00\ud83d")", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto value = read_json(c.text, unlimited);
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(*value, Json(c.value)) << c.text;
    }
    EXPECT_FALSE(read_json(R"("\ud800\u12")", unlimited));
}

// The library's parser keeps no call stack for nesting; neither may ours,
// or a page could crash the program with a deep enough array.
TEST(JsonReader, DeepNestingNeitherCrashesNorIsRefused) {
    const size_t depth = 300000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    bool too_deep = true;
    auto value = read_json(deep, unlimited, &too_deep);
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->is_array());
    EXPECT_FALSE(too_deep);
    EXPECT_FALSE(read_json(std::string(depth, '[') + std::string(depth - 1, ']'), unlimited));
    std::string objects;
    for (size_t i = 0; i < depth; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    EXPECT_TRUE(read_json(objects, unlimited));
}

std::string nested_arrays(size_t levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

std::string nested_objects(size_t levels, std::string_view inner = "1") {
    std::string text;
    for (size_t i = 0; i < levels; ++i)
        text += "{\"k\": ";
    return text + std::string(inner) + std::string(levels, '}');
}

// Everything a walk of the value (copy, comparison, dump) would recurse into
// stays within the limit: a deeper container is read to its end and checked,
// but only null stands in for it.
TEST(JsonReader, ContainersBeyondTheDepthLimitAreCheckedButNotKept) {
    struct Case {
        const char* name;
        std::string text;
        bool json;      // JSON at all
        bool too_deep;  // flagged
        Json value;     // as read, when JSON
    };
    const Json four_deep = Json::parse(nested_arrays(4));
    const std::vector<Case> cases = {
        {"at the limit", nested_arrays(4), true, false, four_deep},
        {"objects at the limit", nested_objects(4), true, false, Json::parse(nested_objects(4))},
        {"one level beyond", nested_arrays(5), true, true, Json::parse("[[[[null]]]]")},
        {"objects one level beyond", nested_objects(5), true, true, Json::parse(R"({"k":{"k":{"k":{"k":null}}}})")},
        {"empty containers beyond", "[[[[{}, []]]]]", true, true, Json::parse("[[[[null, null]]]]")},
        {"siblings kept", R"([[[1, [[2, {"a": [3]}], "x"], 4], 5], {"b": [[[[6]]]]}])", true, true,
         Json::parse(R"([[[1, [null, "x"], 4], 5], {"b": [[null]]}])")},
        {"a million levels", nested_arrays(1000000), true, true, Json::parse("[[[[null]]]]")},
        {"a million levels of objects", nested_objects(1000000), true, true,
         Json::parse(R"({"k":{"k":{"k":{"k":null}}}})")},
        {"beyond, then not closed", std::string(1000000, '[') + std::string(999999, ']'), false, false, {}},
        {"beyond, brackets mismatched", "[[[[[[}]]]]]", false, false, {}},
        {"beyond, bad member name", "[[[[{1: 2}]]]]", false, false, {}},
        {"beyond, bad scalar", "[[[[[tru]]]]]", false, false, {}},
        {"beyond, bad UTF-8", "[[[[[\"\xff\"]]]]]", false, false, {}},
        {"beyond, trailing comma", "[[[[[1,]]]]]", false, false, {}},
        {"beyond, then trailing text", "[[[[[1]]]]] x", false, false, {}},
        {"brackets in strings do not count", R"([[["[[[[[[", "{{{{{{"]]])", true, false,
         Json::parse(R"([[["[[[[[[", "{{{{{{"]]])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool too_deep = !c.too_deep;
        auto value = read_json(c.text, 4, &too_deep);
        ASSERT_EQ(value.has_value(), c.json);
        EXPECT_EQ(too_deep, c.too_deep);
        if (value) {
            EXPECT_EQ(*value, c.value);
        }
    }
}

// A page may send an argument of many megabytes: it arrives whole, and a
// damaged one is still refused.
TEST(PageMessage, LargeArgumentArrivesWhole) {
    std::string pad;
    pad.reserve(10 << 20);
    for (size_t i = 0; pad.size() < (10u << 20); ++i)
        pad += i % 1000 == 999 ? std::string("\xE4\xB8\xAD\n\"\\") : std::string(1, static_cast<char>('a' + i % 26));
    const std::string call =
        R"({"cmd":"get_exe_dir","callback":1,"error":2,"payload":{"pad":)" + tressal::to_json_value(pad) + "}}";
    auto message = tressal::parse_page_message("key\ntressal://localhost\n" + call);
    ASSERT_TRUE(message);
    const Json& payload = std::get<Json>(message->call.payload);
    ASSERT_TRUE(payload["pad"].is_string());
    EXPECT_TRUE(payload["pad"].get_ref<const std::string&>() == pad);

    std::string cut = call.substr(0, call.size() - 3);
    EXPECT_FALSE(tressal::parse_page_message("key\ntressal://localhost\n" + cut));
    std::string broken = call;
    broken[call.size() / 2] = '\x01';
    EXPECT_FALSE(tressal::parse_page_message("key\ntressal://localhost\n" + broken));
}

}  // namespace
