// The text form of page calls between a frame's bridge and the native side:
// what is read as a call, what is dropped, bytes payloads, reply texts.
#include "core/gate.hpp"
#include "core/page_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tressal::Bytes;
using tressal::CommandReply;
using tressal::Json;
using tressal::parse_page_call;
using tressal::parse_page_message;

struct CallCase {
    std::string text;
    std::string command;
    tressal::Payload payload;
    std::uint32_t callback;
    std::uint32_t error;
};

TEST(PageCall, ReadsWellFormedCalls) {
    const std::vector<CallCase> cases = {
        {R"({"cmd":"get_exe_dir","callback":1,"error":2,"payload":{}})", "get_exe_dir", Json::object(), 1, 2},
        {R"({"cmd":"x","callback":5,"error":6,"payload":{"name":"HOME","n":[1,null]}})", "x",
         Json{{"name", "HOME"}, {"n", {1, nullptr}}}, 5, 6},
        {R"({"cmd":"x","callback":7,"error":8,"payload":null})", "x", Json(), 7, 8},
        {R"({"cmd":"x","callback":7,"error":8,"payload":"text"})", "x", Json("text"), 7, 8},
        // No payload at all (a page value JSON cannot write) is an empty object.
        {R"({"cmd":"x","callback":1,"error":2})", "x", Json::object(), 1, 2},
        {R"({"error":2,"callback":1,"cmd":""})", "", Json::object(), 1, 2},
        {R"({"cmd":"a\u0000b","callback":4294967293,"error":4294967294,"payload":[]})", std::string("a\0b", 3),
         Json::array(), 4294967293u, 4294967294u},
        {R"({"cmd":"b","callback":1,"error":2,"bytes":"AAH/"})", "b", Bytes{0, 1, 255}, 1, 2},
        {R"({"cmd":"b","callback":1,"error":2,"bytes":""})", "b", Bytes{}, 1, 2},
        {R"({"cmd":"b","callback":1,"error":2,"bytes":"e30="})", "b", Bytes{'{', '}'}, 1, 2},
        // A lone surrogate as the page's JSON writer escapes it becomes U+FFFD;
        // a proper pair stays as it is.
        {R"({"cmd":"s","callback":1,"error":2,"payload":{"v":"a\ud800b\udc00c\ud83d\ude00"}})", "s",
         Json{{"v", "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xf0\x9f\x98\x80"}}, 1, 2},
        // An escaped backslash before "ud800" is no escape.
        {R"({"cmd":"s","callback":1,"error":2,"payload":"\\ud800\ud800"})", "s", Json("\\ud800\xef\xbf\xbd"), 1, 2},
    };
    for (const auto& c : cases) {
        auto call = parse_page_call(c.text);
        ASSERT_TRUE(call) << c.text;
        EXPECT_EQ(call->command, c.command) << c.text;
        EXPECT_EQ(call->payload, c.payload) << c.text;
        EXPECT_EQ(call->callback, c.callback) << c.text;
        EXPECT_EQ(call->error, c.error) << c.text;
    }
}

TEST(PageCall, DropsAnythingElse) {
    const std::vector<std::string> cases = {
        "",
        "null",
        "[]",
        R"("text")",
        R"({"cmd":"x","callback":1,"error":2)",                        // cut short
        R"({"callback":1,"error":2,"payload":{}})",                    // no name
        R"({"cmd":5,"callback":1,"error":2})",                          // name not a string
        R"({"cmd":"x","error":2})",                                     // no callback id
        R"({"cmd":"x","callback":1})",                                  // no error id
        R"({"cmd":"x","callback":0,"error":2})",                        // id 0
        R"({"cmd":"x","callback":3,"error":3})",                        // same ids
        R"({"cmd":"x","callback":-1,"error":2})",
        R"({"cmd":"x","callback":1.5,"error":2})",
        R"({"cmd":"x","callback":"1","error":2})",
        R"({"cmd":"x","callback":4294967296,"error":2})",               // over 32 bits
        R"({"cmd":"x","callback":1,"error":2,"payload":{},"bytes":""})",  // both payload kinds
        R"({"cmd":"x","callback":1,"error":2,"bytes":5})",
        R"({"cmd":"x","callback":1,"error":2,"bytes":"AAH"})",          // bad base64
        R"({"cmd":"x","callback":1,"error":2,"key":"0123"})",           // a page cannot add a key
        R"({"cmd":"x","callback":1,"error":2,"origin":"tressal://localhost"})",
        R"({"cmd":"x","callback":1,"error":2} trailing)",
    };
    for (const auto& text : cases)
        EXPECT_FALSE(parse_page_call(text)) << text;
}

std::string nested(size_t levels, char open) {
    std::string text;
    for (size_t i = 0; i < levels; ++i)
        text += open == '[' ? "[" : "{\"k\":";
    text += "0";
    for (size_t i = 0; i < levels; ++i)
        text += open == '[' ? ']' : '}';
    return text;
}

// Arguments nested deeper than the limit are not kept, but the call is still
// read so that its caller can be told.
TEST(PageCall, ArgumentsNestedTooDeepAreFlaggedNotKept) {
    const size_t limit = tressal::max_argument_depth;
    struct Case {
        std::string payload;
        bool too_deep;
    };
    const std::vector<Case> cases = {
        {nested(limit, '['), false},
        {nested(limit, '{'), false},
        {nested(limit + 1, '['), true},
        {nested(limit + 1, '{'), true},
        {"{\"a\":1,\"b\":" + nested(1000000, '[') + "}", true},
        {nested(1000000, '{'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.substr(0, 40));
        auto call = parse_page_call(R"({"cmd":"plugin:event|emit","callback":3,"error":4,"payload":)" + c.payload +
                                    "}");
        ASSERT_TRUE(call);
        EXPECT_EQ(call->too_deep, c.too_deep);
        EXPECT_EQ(call->command, "plugin:event|emit");
        EXPECT_EQ(call->callback, 3u);
        EXPECT_EQ(call->error, 4u);
        if (c.too_deep)
            EXPECT_EQ(call->payload, tressal::Payload(Json::object()));
        else
            EXPECT_EQ(call->payload, tressal::Payload(Json::parse(c.payload)));
    }
    // Deep and malformed is no call at all.
    EXPECT_FALSE(parse_page_call(R"({"cmd":"x","callback":1,"error":2,"payload":)" + std::string(1000000, '[') +
                                 "}"));
}

TEST(PageCall, HeadIsReadFromTheStartAlone) {
    struct Case {
        std::string text;
        std::optional<std::string> command;  // nothing: no head
        std::uint32_t callback = 0, error = 0;
    };
    const std::vector<Case> cases = {
        {R"({"cmd":"get_exe_dir","callback":1,"error":2,"payload":{"a":)", "get_exe_dir", 1, 2},
        {R"({"cmd":"x","callback":5,"error":6,)", "x", 5, 6},
        {R"({"cmd":"x","callback":5,"error":6})", "x", 5, 6},
        // The id may go on in the next part.
        {R"({"cmd":"x","callback":5,"error":6)", std::nullopt},
        {" \t{ \"error\" : 8 , \"cmd\" : \"a\\\"\\u0041\" , \"callback\" : 7 }", "a\"A", 7, 8},
        {R"({"cmd":"x","callback":1,"payload":{},"error":2})", std::nullopt},
        {R"({"payload":{},"cmd":"x","callback":1,"error":2})", std::nullopt},
        {R"({"cmd":"x","callback":1)", std::nullopt},
        {R"({"cmd":"x","callback":1.5,"error":2})", std::nullopt},
        {R"({"cmd":"x","callback":1e3,"error":2})", std::nullopt},
        {R"({"cmd":"x","callback":0,"error":2})", std::nullopt},
        {R"({"cmd":"x","callback":2,"error":2})", std::nullopt},
        {R"({"cmd":"x","callback":4294967296,"error":2})", std::nullopt},
        {R"({"cmd":5,"callback":1,"error":2})", std::nullopt},
        {R"({"cmd":"x","cmd":"y","callback":1,"error":2})", std::nullopt},
        {R"({"cmd":"x)", std::nullopt},
        {R"(["cmd","x"])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto head = tressal::read_page_call_head(c.text);
        ASSERT_EQ(head.has_value(), c.command.has_value());
        if (head) {
            EXPECT_EQ(head->command, *c.command);
            EXPECT_EQ(head->callback, c.callback);
            EXPECT_EQ(head->error, c.error);
        }
    }
}

// Regression (found by the page-message fuzz target): a member repeated after
// the head replaced the head's value, so a long call judged from its head was
// another call once read whole.
TEST(PageCall, LaterMembersThatContradictTheHeadAreNoCall) {
    const std::vector<std::string> cases = {
        R"({"cmd":"a","callback":1,"error":2,"cmd":"b"})",
        R"({"cmd":"a","callback":1,"error":2,"payload":{},"callback":3})",
        R"({"error":2,"cmd":"a","callback":1,"error":4})",
        R"({"cmd":"plun:store|set","callback":3,"error":2,"bytes":"AAEgin:store|set","callback":3,"error":4,"bytes":"AAE="})",
    };
    for (const auto& text : cases) {
        ASSERT_TRUE(tressal::read_page_call_head(text)) << text;
        EXPECT_FALSE(parse_page_call(text)) << text;
    }
    // Repeating what the head says changes nothing.
    auto same = parse_page_call(R"({"cmd":"a","callback":1,"error":2,"cmd":"a"})");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->command, "a");
}

TEST(PageMessage, SplitsKeyOriginAndCall) {
    const std::string call = R"({"cmd":"x","callback":1,"error":2,"payload":"a\nb"})";
    auto message = parse_page_message("k3y\ntressal://localhost\n" + call);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->key, "k3y");
    EXPECT_EQ(message->origin, "tressal://localhost");
    EXPECT_EQ(message->call.command, "x");

    // Line breaks inside the call never move the key or the origin.
    auto null_origin = parse_page_message("k\nnull\n" + call);
    ASSERT_TRUE(null_origin);
    EXPECT_EQ(null_origin->origin, "null");

    const std::vector<std::string> dropped = {"", "k", "k\n" + call, "k\nnull", "k\nnull\n",
                                              "k\nnull\n" + call + "\n" + call, "k\nnull\n{}"};
    for (const auto& text : dropped)
        EXPECT_FALSE(parse_page_message(text)) << text;
}

TEST(PageReply, NamesTheIdTheReplyGoesTo) {
    EXPECT_EQ(tressal::encode_page_reply(7, 8, CommandReply::success("\"/usr/bin\"")), "7 \"/usr/bin\"");
    EXPECT_EQ(tressal::encode_page_reply(7, 8, CommandReply::failure("Command x not found")),
              "8 \"Command x not found\"");
    EXPECT_EQ(tressal::encode_page_reply(1, 2, CommandReply::success("")), "1 ");
}

TEST(Base64, DecodesStandardFormOnly) {
    struct Case {
        std::string text;
        std::optional<Bytes> bytes;
    };
    const std::vector<Case> cases = {
        {"", Bytes{}},
        {"AA==", Bytes{0}},
        {"AAE=", Bytes{0, 1}},
        {"AAEC", Bytes{0, 1, 2}},
        {"+/+/", Bytes{0xfb, 0xff, 0xbf}},
        {"aGVsbG8gd29ybGQ=", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"AA", std::nullopt},      // no padding
        {"A===", std::nullopt},
        {"AA=A", std::nullopt},    // padding inside
        {"AA==AAAA", std::nullopt},
        {"-_-_", std::nullopt},    // URL alphabet
        {"AA A", std::nullopt},
        {"AAAA\n", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tressal::decode_base64(c.text), c.bytes) << c.text;
}

}  // namespace
