// Reply encoding, argument reading and the single-use reply channel.
#include <tressal/ipc.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tressal::Bytes;
using tressal::CommandCall;
using tressal::CommandReply;
using tressal::Json;
using tressal::Payload;
using tressal::Responder;

struct EscapeCase {
    std::string text;
    std::string json;
};

TEST(ToJsonValue, EscapesExactlyTheJsonControlSet) {
    const std::vector<EscapeCase> cases = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\dir\\", R"("C:\\dir\\")"},
        {"\b", R"("\b")"},
        {"\t", R"("\t")"},
        {"\n", R"("\n")"},
        {"\f", R"("\f")"},
        {"\r", R"("\r")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x0b", R"("\u000b")"},
        {"\x1a", R"("\u001a")"},
        {"\x1f", R"("\u001f")"},
        {" ", R"(" ")"},
        {"/", R"("/")"},
        {"'", R"("'")"},
        {"\x7f", "\"\x7f\""},                            // DEL is not below U+0020: as is
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},               // é unescaped
        {"\xe2\x80\xa8\xe2\x80\xa9", "\"\xe2\x80\xa8\xe2\x80\xa9\""},  // U+2028/9 unescaped
        {"\xf0\x9f\x83\x8f", "\"\xf0\x9f\x83\x8f\""},     // outside the BMP: as is
        {"a\tb\\c\"d\x02", R"("a\tb\\c\"d\u0002")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tressal::to_json_value(c.text), c.json) << "input bytes: " << c.text;
}

TEST(ToJsonValue, ReplacesInvalidUtf8InsteadOfFailing) {
    const std::string fffd = "\xef\xbf\xbd";
    const std::vector<EscapeCase> cases = {
        {"\xff", "\"" + fffd + "\""},
        {"a\x80z", "\"a" + fffd + "z\""},
        {"\xc3", "\"" + fffd + "\""},                         // truncated at the end
        {"\xe2\x82", "\"" + fffd + "\""},                     // one maximal subpart
        {"\xc0\xaf", "\"" + fffd + fffd + "\""},              // overlong
        {"\xed\xa0\x80", "\"" + fffd + fffd + fffd + "\""},   // encoded surrogate
        {"\xf4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
        {"\xe2\x82x\n", "\"" + fffd + "x\\n\""},
    };
    for (const auto& c : cases) {
        const std::string json = tressal::to_json_value(c.text);
        EXPECT_EQ(json, c.json);
        EXPECT_TRUE(Json::accept(json));
    }
}

TEST(ToJsonValue, RoundTripsThroughAJsonParser) {
    std::string all;
    for (int c = 0; c < 0x80; ++c)
        all += static_cast<char>(c);
    all += "\xc3\xa9\xe2\x82\xac\xf0\x9f\x83\x8f";
    EXPECT_EQ(Json::parse(tressal::to_json_value(all)).get<std::string>(), all);
}

TEST(CommandReply, FailureCarriesTheTextAsAJsonString) {
    const CommandReply reply = CommandReply::failure("environment variable not found");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, R"("environment variable not found")");
    EXPECT_EQ(CommandReply::failure("a \"b\"\n").json, R"("a \"b\"\n")");
    const CommandReply ok = CommandReply::success("8080");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.json, "8080");
}

CommandCall call_with(Payload payload) {
    CommandCall call;
    call.command = "get_env_var";
    call.reply_command = "get_env_var";
    call.payload = std::move(payload);
    return call;
}

struct ArgCase {
    const char* label;
    Payload payload;
    std::string expected_error;  // empty: success with expected_value
    std::string expected_value;
};

TEST(TakeStringArg, ErrorTextsForEveryKindOfBadArgument) {
    const std::string prefix = "invalid args `name` for command `get_env_var`: ";
    const std::string missing = prefix + "command get_env_var missing required key name";
    const auto wrong = [&](const std::string& found) {
        return prefix + "invalid type: " + found + ", expected a string";
    };
    const std::vector<ArgCase> cases = {
        {"string", Json::parse(R"({"name":"HOME"})"), "", "HOME"},
        {"empty string", Json::parse(R"({"name":""})"), "", ""},
        {"extra keys ignored", Json::parse(R"({"x":1,"name":"A","y":[]})"), "", "A"},
        {"text kept unchanged", Json::parse(R"({"name":" a\u00e9 "})"), "", " a\xc3\xa9 "},
        {"bytes payload", Bytes{1, 2, 3},
         prefix + "command get_env_var expected a value for key name but the IPC call used a bytes payload", ""},
        {"empty bytes payload", Bytes{},
         prefix + "command get_env_var expected a value for key name but the IPC call used a bytes payload", ""},
        {"empty object", Json::object(), missing, ""},
        {"array payload", Json::parse(R"(["name"])"), missing, ""},
        {"null payload", Json(), missing, ""},
        {"string payload", Json("name"), missing, ""},
        {"number payload", Json(5), missing, ""},
        {"key with other case", Json::parse(R"({"Name":"HOME"})"), missing, ""},
        {"key with blank", Json::parse(R"({"name ":"HOME"})"), missing, ""},
        {"null", Json::parse(R"({"name":null})"), wrong("null"), ""},
        {"true", Json::parse(R"({"name":true})"), wrong("boolean `true`"), ""},
        {"false", Json::parse(R"({"name":false})"), wrong("boolean `false`"), ""},
        {"5", Json::parse(R"({"name":5})"), wrong("integer `5`"), ""},
        {"0", Json::parse(R"({"name":0})"), wrong("integer `0`"), ""},
        {"-3", Json::parse(R"({"name":-3})"), wrong("integer `-3`"), ""},
        {"u64 max", Json::parse(R"({"name":18446744073709551615})"), wrong("integer `18446744073709551615`"), ""},
        {"i64 min", Json::parse(R"({"name":-9223372036854775808})"), wrong("integer `-9223372036854775808`"), ""},
        {"1.5", Json::parse(R"({"name":1.5})"), wrong("floating point `1.5`"), ""},
        {"5.0", Json::parse(R"({"name":5.0})"), wrong("floating point `5.0`"), ""},
        {"-2.25", Json::parse(R"({"name":-2.25})"), wrong("floating point `-2.25`"), ""},
        {"1e300", Json::parse(R"({"name":1e300})"), wrong("floating point `1e300`"), ""},
        {"1.5e300", Json::parse(R"({"name":1.5e300})"), wrong("floating point `1.5e300`"), ""},
        {"-0.0", Json::parse(R"({"name":-0.0})"), wrong("floating point `-0.0`"), ""},
        {"0.1", Json::parse(R"({"name":0.1})"), wrong("floating point `0.1`"), ""},
        {"1e15", Json::parse(R"({"name":1e15})"), wrong("floating point `1000000000000000.0`"), ""},
        {"1e16", Json::parse(R"({"name":1e16})"), wrong("floating point `1e16`"), ""},
        {"1e-5", Json::parse(R"({"name":1e-5})"), wrong("floating point `0.00001`"), ""},
        {"1.5e-7", Json::parse(R"({"name":1.5e-7})"), wrong("floating point `1.5e-7`"), ""},
        {"beyond u64", Json::parse(R"({"name":18446744073709551616})"), wrong("floating point `1.8446744073709552e19`"), ""},
        {"array", Json::parse(R"({"name":["HOME"]})"), wrong("sequence"), ""},
        {"empty array", Json::parse(R"({"name":[]})"), wrong("sequence"), ""},
        {"object", Json::parse(R"({"name":{"name":"HOME"}})"), wrong("map"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = tressal::take_string_arg(call_with(c.payload), "get_env_var", "name");
        if (c.expected_error.empty()) {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(result.value(), c.expected_value);
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.expected_error);
        }
    }
}

TEST(TakeStringArg, NamesTheCommandAndKeyItWasAskedFor) {
    const auto result = tressal::take_string_arg(call_with(Json::object()), "download_file", "savePath");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message,
              "invalid args `savePath` for command `download_file`: command download_file missing required key savePath");
}

TEST(TakeAppHandleArg, WithoutAWebViewGivesNoHandle) {
    EXPECT_EQ(tressal::take_app_handle_arg(call_with(Bytes{9})), nullptr);
}

struct Recorded {
    std::string reply_command;
    std::uint32_t callback;
    std::uint32_t error;
    CommandReply reply;
};

TEST(Responder, FirstReplyWinsAndLaterOnesAreRefused) {
    std::vector<Recorded> seen;
    auto responder = std::make_shared<Responder>(
        [&](std::string_view cmd, std::uint32_t cb, std::uint32_t err, const CommandReply& reply) {
            seen.push_back({std::string(cmd), cb, err, reply});
        });
    EXPECT_FALSE(responder->answered());
    EXPECT_TRUE(responder->respond("find_port", 7, 8, CommandReply::success("1234")));
    EXPECT_TRUE(responder->answered());
    EXPECT_FALSE(responder->respond("find_port", 7, 8, CommandReply::failure("late")));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].reply_command, "find_port");
    EXPECT_EQ(seen[0].callback, 7u);
    EXPECT_EQ(seen[0].error, 8u);
    EXPECT_TRUE(seen[0].reply.ok);
    EXPECT_EQ(seen[0].reply.json, "1234");
}

TEST(Responder, ExactlyOneOfManyRacingThreadsReplies) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> delivered{0};
        auto responder = std::make_shared<Responder>(
            [&](std::string_view, std::uint32_t, std::uint32_t, const CommandReply&) { ++delivered; });
        std::atomic<int> winners{0};
        std::latch start(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (responder->respond("x", 1, 2, CommandReply::success("null")))
                    ++winners;
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(delivered.load(), 1);
        EXPECT_TRUE(responder->answered());
    }
}

TEST(Responder, SinkMayAskWhetherItWasAnswered) {
    std::shared_ptr<Responder> responder;
    bool answered_inside = false;
    responder = std::make_shared<Responder>([&](std::string_view, std::uint32_t, std::uint32_t, const CommandReply&) {
        answered_inside = responder->answered();  // must not deadlock
    });
    EXPECT_TRUE(responder->respond("x", 0, 0, CommandReply::success("null")));
    EXPECT_TRUE(answered_inside);
}

TEST(ReplyToCall, HandsBackTheReplyCommandAndIds) {
    std::vector<Recorded> seen;
    CommandCall call = call_with(Json::object());
    call.reply_command = "get_exe_dir";
    call.callback = 4000000000u;
    call.error = 17;
    call.responder = std::make_shared<Responder>(
        [&](std::string_view cmd, std::uint32_t cb, std::uint32_t err, const CommandReply& reply) {
            seen.push_back({std::string(cmd), cb, err, reply});
        });
    tressal::reply_to_call(call, CommandReply::success(tressal::to_json_value("/opt")));
    tressal::reply_to_call(call, CommandReply::failure("second"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].reply_command, "get_exe_dir");
    EXPECT_EQ(seen[0].callback, 4000000000u);
    EXPECT_EQ(seen[0].error, 17u);
    EXPECT_EQ(seen[0].reply.json, R"("/opt")");
}

TEST(SpawnCommandTask, RunsTheTaskOnAnotherThread) {
    std::mutex mutex;
    std::condition_variable cv;
    bool ran = false;
    std::thread::id worker;
    auto started = tressal::spawn_command_task([&] {
        std::lock_guard lock(mutex);
        worker = std::this_thread::get_id();
        ran = true;
        cv.notify_all();
    });
    ASSERT_TRUE(started);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran; }));
    EXPECT_NE(worker, std::this_thread::get_id());
}

}  // namespace
