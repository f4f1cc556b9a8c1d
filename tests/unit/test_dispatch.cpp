// The command handler: exact-name matching, quick commands answered exactly
// once before it returns, task commands handed to a worker.
#include "src/command/cmds/commands.hpp"
#include "thread_start_fault.hpp"

#include <gtest/gtest.h>
#include <plat/os.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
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

// One reply captured from a responder: the reply command name, the callback and error ids, the
// reply itself, and the thread that sent it, so tests can tell an inline answer from a worker's
// answer.
struct Reply {
    std::string reply_command;
    std::uint32_t callback = 0;
    std::uint32_t error = 0;
    CommandReply reply;
    std::thread::id thread;
};

// Collects what a call's responder sends, from any thread.
class ReplyLog {
public:
    // Each call makes a new Responder whose callback appends to this log under the mutex and wakes
    // any waiter. The lambda captures `this`, so the log must outlive every responder it hands
    // out, including ones still held by worker threads.
    std::shared_ptr<tressal::Responder> responder() {
        return std::make_shared<tressal::Responder>(
            [this](std::string_view cmd, std::uint32_t cb, std::uint32_t err, const CommandReply& reply) {
                std::lock_guard lock(m_mutex);
                m_replies.push_back({std::string(cmd), cb, err, reply, std::this_thread::get_id()});
                m_changed.notify_all();
            });
    }
    // Returns a copy taken under the lock, so a test can read it while workers may still be
    // appending.
    std::vector<Reply> replies() const {
        std::lock_guard lock(m_mutex);
        return m_replies;
    }
    // Blocks until at least `count` replies are logged, or until the deadline passes, in which
    // case it returns false. The predicate form also counts replies that arrived before the wait
    // began, and it absorbs spurious wakeups.
    bool wait_for(std::size_t count, std::chrono::seconds deadline) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return m_replies.size() >= count; });
    }

private:
    // The mutex is mutable so that the const replies() can still lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Reply> m_replies;
};

// Uses fixed ids (callback 11, error 12) and sets reply_command equal to the command name, so
// tests can check that the handler echoes all three unchanged.
CommandCall make_call(const std::string& name, Payload payload, ReplyLog& log) {
    CommandCall call;
    call.command = name;
    call.reply_command = name;
    call.payload = std::move(payload);
    call.callback = 11;
    call.error = 12;
    call.responder = log.responder();
    return call;
}

// Dispatches one call and returns the single reply it produced.
Reply dispatch_quick(const std::string& name, Payload payload) {
    ReplyLog log;
    CommandCall call = make_call(name, std::move(payload), log);
    // A copy of the shared responder pointer is kept because `call` is moved into
    // dispatch_command, and answered() is checked after that.
    auto responder = call.responder;
    EXPECT_TRUE(fenwo::cmds::dispatch_command(std::move(call)));
    EXPECT_TRUE(responder->answered());
    auto replies = log.replies();
    EXPECT_EQ(replies.size(), 1u) << name;
    // If the size check failed, a default Reply is returned instead of indexing an empty vector.
    // The callers' later checks then fail on default values rather than crashing.
    if (replies.empty())
        return {};
    EXPECT_EQ(replies[0].reply_command, name);
    EXPECT_EQ(replies[0].callback, 11u);
    EXPECT_EQ(replies[0].error, 12u);
    // A quick command must be answered on the calling thread before dispatch_command returns.
    EXPECT_EQ(replies[0].thread, std::this_thread::get_id());
    return replies[0];
}

// Covers near-misses: case changes, leading or trailing whitespace, one character short or long, a
// hyphen, embedded NULs (the explicit length keeps the bytes after '\0'), the empty string and
// unrelated names. Each must return false with nothing sent, which shows that matching compares
// the whole string byte for byte.
TEST(DispatchCommand, DeclinesEveryOtherNameWithoutReplying) {
    const std::vector<std::string> names = {
        "Find_port", "FIND_PORT", "get_Exe_dir", "GET_ENV_VAR", "Open_url", "Download_File",
        "find_port ", " find_port", "get_exe_dir\t", "get_env_var\n",
        "find_por", "find_portt", "get_exe_di", "get_exe_dirs", "get_env_va", "get_env_vars",
        "open_ur", "open_urll", "run_comman", "run_commands", "download_fil", "download_files",
        "find-port", std::string("get_exe_dir\0", 12), std::string("get_env\0var", 11),
        "", "f", "plugin:event|listen", "get_exe_dir_", "xget_env_var",
    };
    for (const auto& name : names) {
        ReplyLog log;
        CommandCall call = make_call(name, Json::object(), log);
        auto responder = call.responder;
        EXPECT_FALSE(fenwo::cmds::dispatch_command(std::move(call))) << "'" << name << "'";
        EXPECT_FALSE(responder->answered()) << name;
        EXPECT_TRUE(log.replies().empty()) << name;
    }
}

// Both calls share one log, so exactly two replies means only the two exact-name calls were
// answered, one reply each.
TEST(OnPageCommand, SameAnswersAsDispatch) {
    ReplyLog log;
    EXPECT_FALSE(fenwo::cmds::on_page_command(make_call("Get_exe_dir", Json::object(), log)));
    EXPECT_TRUE(fenwo::cmds::on_page_command(make_call("get_exe_dir", Json::object(), log)));
    EXPECT_TRUE(fenwo::cmds::on_page_command(make_call("get_exe_dir", Json::object(), log)));
    ASSERT_EQ(log.replies().size(), 2u);
}

// One payload of each kind: object, null, array, an object with unrelated keys, a string, empty
// bytes and non-empty bytes.
std::vector<Payload> any_payloads() {
    return {Json::object(), Json(), Json::array(), Json::parse(R"({"name":5,"extra":[1,2]})"), Json("text"),
            Bytes{}, Bytes{0xff, 0x00, 0x7b}};
}

// The reply must parse as an unsigned integer in 1..65535. Comparing it with to_string of the
// parsed value also rules out quotes, a sign, leading zeros or an exponent.
TEST(DispatchCommand, FindPortIgnoresThePayloadAndRepliesANumber) {
    for (const auto& payload : any_payloads()) {
        const Reply reply = dispatch_quick("find_port", payload);
        ASSERT_TRUE(reply.reply.ok) << reply.reply.json;
        const Json value = Json::parse(reply.reply.json);
        ASSERT_TRUE(value.is_number_unsigned()) << reply.reply.json;
        EXPECT_GE(value.get<std::uint64_t>(), 1u);
        EXPECT_LE(value.get<std::uint64_t>(), 65535u);
        EXPECT_EQ(reply.reply.json, std::to_string(value.get<std::uint64_t>()));  // plain digits
    }
}

// The expected folder comes from calling get_exe_dir directly. Every payload's reply must equal
// its JSON encoding.
TEST(DispatchCommand, GetExeDirIgnoresThePayloadAndRepliesTheFolder) {
    auto expected = fenwo::cmds::get_exe_dir();
    ASSERT_TRUE(expected) << expected.error().message;
    for (const auto& payload : any_payloads()) {
        const Reply reply = dispatch_quick("get_exe_dir", payload);
        ASSERT_TRUE(reply.reply.ok) << reply.reply.json;
        EXPECT_EQ(reply.reply.json, tressal::to_json_value(expected.value()));
    }
}

TEST(DispatchCommand, GetEnvVarRepliesTheValueOrTheLookupError) {
    // The values exercise JSON escaping (newline, quotes, non-ASCII UTF-8), an empty value that
    // must still succeed, and a byte sequence that is not valid UTF-8.
    setenv("FENWO_DISPATCH_VALUE", "line1\nline2 \"q\" \xc3\xa9", 1);
    setenv("FENWO_DISPATCH_EMPTY", "", 1);
    setenv("FENWO_DISPATCH_BAD", "x\xfe", 1);
    unsetenv("FENWO_DISPATCH_UNSET");
    struct Case {
        std::string name;
        bool ok;
        std::string json;
    };
    // The lower-case name is not found, so the lookup is case-sensitive. The invalid-UTF-8 case
    // echoes the raw bytes, escaped, inside the message. The extra "ignored" key in each payload
    // must not cause an error.
    const std::vector<Case> cases = {
        {"FENWO_DISPATCH_VALUE", true, "\"line1\\nline2 \\\"q\\\" \xc3\xa9\""},
        {"FENWO_DISPATCH_EMPTY", true, R"("")"},
        {"FENWO_DISPATCH_UNSET", false, R"("environment variable not found")"},
        {"fenwo_dispatch_value", false, R"("environment variable not found")"},
        {"FENWO_DISPATCH_BAD", false, R"("environment variable was not valid unicode: \"x\\xfe\"")"},
    };
    for (const auto& c : cases) {
        const Reply reply = dispatch_quick("get_env_var", Json{{"name", c.name}, {"ignored", true}});
        EXPECT_EQ(reply.reply.ok, c.ok) << c.name;
        EXPECT_EQ(reply.reply.json, c.json) << c.name;
    }
    unsetenv("FENWO_DISPATCH_VALUE");
    unsetenv("FENWO_DISPATCH_EMPTY");
    unsetenv("FENWO_DISPATCH_BAD");
}

// Every message starts with a prefix naming the argument and the command. An array payload and a
// key spelled "Name" both count as missing. Each wrong type is named by its JSON kind. A bytes
// payload gets its own message, even when the bytes look like JSON.
TEST(DispatchCommand, GetEnvVarArgumentErrorsAreRepliedAsFailures) {
    const std::string prefix = "invalid args `name` for command `get_env_var`: ";
    const std::string missing = prefix + "command get_env_var missing required key name";
    struct Case {
        Payload payload;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Json::object(), missing},
        {Json::array(), missing},
        {Json::parse(R"({"Name":"HOME"})"), missing},
        {Json::parse(R"({"name":null})"), prefix + "invalid type: null, expected a string"},
        {Json::parse(R"({"name":5})"), prefix + "invalid type: integer `5`, expected a string"},
        {Json::parse(R"({"name":true})"), prefix + "invalid type: boolean `true`, expected a string"},
        {Json::parse(R"({"name":1.5})"), prefix + "invalid type: floating point `1.5`, expected a string"},
        {Json::parse(R"({"name":["HOME"]})"), prefix + "invalid type: sequence, expected a string"},
        {Json::parse(R"({"name":{}})"), prefix + "invalid type: map, expected a string"},
        {Bytes{'{', '}'},
         prefix + "command get_env_var expected a value for key name but the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        const Reply reply = dispatch_quick("get_env_var", c.payload);
        EXPECT_FALSE(reply.reply.ok);
        EXPECT_EQ(reply.reply.json, tressal::to_json_value(c.text));
    }
}

TEST(DispatchCommand, TaskCommandsAreAnsweredOnceFromAWorker) {
    // A bytes payload makes each task fail on its first argument, so nothing
    // is opened, run or downloaded.
    struct Case {
        std::string name;
        std::string key;
    };
    const std::vector<Case> cases = {{"open_url", "url"}, {"run_command", "command"}, {"download_file", "url"}};
    for (const auto& c : cases) {
        ReplyLog log;
        ASSERT_TRUE(fenwo::cmds::dispatch_command(make_call(c.name, Bytes{1}, log))) << c.name;
        // The task's reply arrives asynchronously, so the test waits on the log rather than
        // reading it straight away.
        ASSERT_TRUE(log.wait_for(1, std::chrono::seconds(30))) << c.name << " never replied";
        const auto replies = log.replies();
        ASSERT_EQ(replies.size(), 1u);
        // A reply from a different thread shows the task ran on a worker, not inline.
        EXPECT_NE(replies[0].thread, std::this_thread::get_id()) << c.name;
        EXPECT_EQ(replies[0].reply_command, c.name);
        EXPECT_EQ(replies[0].callback, 11u);
        EXPECT_EQ(replies[0].error, 12u);
        EXPECT_FALSE(replies[0].reply.ok);
        EXPECT_EQ(replies[0].reply.json,
                  tressal::to_json_value("invalid args `" + c.key + "` for command `" + c.name + "`: command " +
                                         c.name + " expected a value for key " + c.key +
                                         " but the IPC call used a bytes payload"));
    }
}

// Four downloads with an empty object, which lacks `url`, are handed off first. find_port must
// still be answered on this thread before dispatch returns. Afterwards all four task replies must
// arrive.
TEST(DispatchCommand, QuickCommandIsAnsweredWhileTasksAreRunning) {
    ReplyLog tasks;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(fenwo::cmds::dispatch_command(make_call("download_file", Json::object(), tasks)));
    const Reply quick = dispatch_quick("find_port", Json::object());
    EXPECT_TRUE(quick.reply.ok);
    ASSERT_TRUE(tasks.wait_for(4, std::chrono::seconds(30)));
    EXPECT_EQ(tasks.replies().size(), 4u);
}

// Regression: a worker thread that could not be started threw out of the
// page-call handler, which ended the program, and left the call unanswered.
TEST(DispatchCommand, TaskThatGetsNoThreadIsRejectedWithTheSystemText) {
    const std::vector<std::string> names = {"open_url", "run_command", "download_file"};
    // The expected reply is the platform's text for EAGAIN, the same code the injected fault uses.
    const std::string expected = tressal::to_json_value(plat::os_error_text(EAGAIN));
    for (const auto& name : names) {
        ReplyLog log;
        // While in scope, thread starts fail with resource_unavailable_try_again. It is declared
        // inside the loop, so each name gets its own instance and failed() counts only that
        // command's attempt.
        runtime_test::FailingThreadStarts no_threads(std::errc::resource_unavailable_try_again);
        ASSERT_TRUE(fenwo::cmds::dispatch_command(make_call(name, Bytes{1}, log))) << name;
        ASSERT_TRUE(log.wait_for(1, std::chrono::seconds(30))) << name << " never replied";
        EXPECT_EQ(no_threads.failed(), 1) << name << ": a worker took the call";
        const auto replies = log.replies();
        ASSERT_EQ(replies.size(), 1u) << name;
        // With no worker available, the rejection is sent from the calling thread.
        EXPECT_EQ(replies[0].thread, std::this_thread::get_id()) << name;
        EXPECT_EQ(replies[0].reply_command, name);
        EXPECT_EQ(replies[0].callback, 11u);
        EXPECT_EQ(replies[0].error, 12u);
        EXPECT_FALSE(replies[0].reply.ok);
        EXPECT_EQ(replies[0].reply.json, expected) << name;
    }
    // With threads to be had again, the same command runs as a task.
    ReplyLog log;
    // no_threads has gone out of scope, so thread starts work again and the reply must come from
    // another thread.
    ASSERT_TRUE(fenwo::cmds::dispatch_command(make_call("download_file", Bytes{1}, log)));
    ASSERT_TRUE(log.wait_for(1, std::chrono::seconds(30)));
    EXPECT_NE(log.replies()[0].thread, std::this_thread::get_id());
}

}  // namespace
