// run_command end to end below the web view: a stand-in pwsh (a shell script
// that evaluates its -Command text) is found on PATH and really runs.
#include "process_test_support.hpp"
#include "task_command_support.hpp"

#include "src/command/cmds/commands.hpp"

#include <plat/os.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using proc_test::RecordedReply;
using tressal::Json;

// Checks that it was called as `pwsh -Command TEXT` and logs the text it got.
const char* const k_stand_in =
    "[ $# -eq 2 ] && [ \"$1\" = \"-Command\" ] || { echo \"bad arguments: $#\" >&2; exit 99; }\n"
    "printf '%s' \"$2\" > \"$FENWO_PWSH_LOG\"\n"
    "eval \"$2\"";

class RunCommand : public ::testing::Test {
protected:
    RunCommand()
        : m_path("PATH", proc_test::path_with(m_dir.path())), m_log("FENWO_PWSH_LOG", m_dir.file("log")) {
        m_dir.write_script("pwsh", k_stand_in);
    }

    // Runs one call through a recording log and returns its single reply. If no reply came, an
    // empty RecordedReply is returned so the checks after it fail instead of crashing.
    RecordedReply run(tressal::Payload payload) {
        proc_test::ReplyLog log;
        fenwo::cmds::run_command(log.make_call("run_command", std::move(payload)));
        auto replies = log.replies();
        EXPECT_EQ(replies.size(), 1u) << "a call is answered exactly once";
        return replies.empty() ? RecordedReply{} : replies.front();
    }

    RecordedReply run_text(const std::string& text) { return run(Json{{"command", text}}); }

    proc_test::TempDir m_dir;
    proc_test::ScopedEnv m_path;
    proc_test::ScopedEnv m_log;
};

// Replies are compared as JSON text, so expected strings are dumped the same way, with quotes and
// escapes.
std::string json_string(const std::string& text) { return Json(text).dump(); }

// Success returns stdout and failure returns stderr alone, each decoded after dropping a
// byte-order mark. EF BB BF is the UTF-8 mark, FF FE is UTF-16LE and FE FF is UTF-16BE; anything
// else is read as UTF-8 with bad bytes turned into U+FFFD. For example, \377\376h\000i\000 is FF
// FE followed by h and i as little-endian units, which gives "hi". A lone \200 is one byte, too
// short to hold a mark, so it becomes one U+FFFD.
TEST_F(RunCommand, OutcomesFollowTheExitCodeAndDecodeTheChosenStream) {
    struct Case {
        const char* command;
        bool ok;
        std::string text;
        const char* why;
    };
    const Case cases[] = {
        {"printf 'hello\\n'", true, "hello\n", "a printed line keeps its line break"},
        {"exit 3", false, "", "non-zero exit with nothing on stderr fails with the empty text"},
        {"printf out; printf 'went wrong\\n' >&2; exit 1", false, "went wrong\n", "failure carries stderr only"},
        {"printf out; printf noise >&2", true, "out", "stderr is dropped on success"},
        {"printf '  spaced  \\n\\n'", true, "  spaced  \n\n", "nothing is trimmed"},
        {"", true, "", "the empty command text"},
        {"printf '\\357\\273\\277bom8'", true, "bom8", "UTF-8 mark dropped"},
        {"printf '\\377\\376h\\000i\\000'", true, "hi", "UTF-16LE mark dropped"},
        {"printf '\\376\\377\\000h\\000i'", true, "hi", "UTF-16BE mark dropped"},
        {"printf '\\344\\270\\255\\r\\n'", true, "\u4E2D\r\n", "no mark: the system's UTF-8"},
        {"printf '\\377a\\300'", true, "\uFFFD" "a\uFFFD", "malformed bytes become U+FFFD"},
        {"printf '\\200'", true, "\uFFFD", "one byte: no mark looked for, decoded as UTF-8"},
        {"printf '\\377\\376e\\000r\\000' >&2; exit 2", false, "er", "stderr is decoded by the same rule"},
        {"printf dying >&2; kill -KILL $$", false, "dying", "a signal death is a failure"},
        {"printf '%s|' \"a  b\" 'c\"d' \"$(printf x)\"", true, "a  b|c\"d|x|", "spaces, quotes and $(...) reach the shell in one argument"},
    };
    for (const Case& c : cases) {
        RecordedReply reply = run_text(c.command);
        EXPECT_EQ(reply.ok, c.ok) << c.why;
        EXPECT_EQ(reply.json, json_string(c.text)) << c.why;
        EXPECT_EQ(m_dir.read("log"), c.command) << "the text arrives whole as one argument: " << c.why;
    }
}

// Two pipelines write 10 << 20 = 10485760 bytes to stdout and stderr at the same time. If the
// streams were read one after the other, the writer to the unread pipe would block once that pipe
// filled. Only the o's are checked because stderr is dropped on success.
TEST_F(RunCommand, TenMebibytesOnBothStreamsAtOnce) {
    const std::string n = std::to_string(10u << 20);
    RecordedReply reply = run_text("head -c " + n + " /dev/zero | tr '\\0' o & head -c " + n +
                                   " /dev/zero | tr '\\0' e >&2; wait");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, json_string(std::string(10u << 20, 'o')));
}

// The background subshell still holds the pipes after the shell exits. Output must be read until
// every writer closes, so "late" arrives 0.3 s after "early".
TEST_F(RunCommand, WaitsForADescendantHoldingThePipes) {
    RecordedReply reply = run_text("( sleep 0.3; echo late ) & echo early");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, json_string("early\nlate\n"));
}

// The text has a NUL at index 6 and fails before any process starts, which the missing log file
// confirms.
TEST_F(RunCommand, NulByteStartsNothing) {
    RecordedReply reply = run_text(std::string("echo a\0b", 8));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, json_string("nul byte found in provided data"));
    EXPECT_FALSE(m_dir.exists("log"));
}

// This inner ScopedEnv replaces the fixture's PATH for this test only, so no pwsh can be found.
TEST_F(RunCommand, MissingProgram) {
    proc_test::ScopedEnv path("PATH", std::string("/nonexistent"));
    RecordedReply reply = run_text("echo hi");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, json_string("program not found"));
}

TEST_F(RunCommand, ProgramBesideTheExecutableComesFirst) {
    auto exe = plat::current_exe_path();
    ASSERT_TRUE(exe);
    const std::string beside = exe->substr(0, exe->rfind('/')) + "/pwsh";
    ASSERT_NE(access(beside.c_str(), F_OK), 0) << "a pwsh already sits beside the test binary";
    {
        // The temporary stream is flushed and closed at the end of this statement, before chmod
        // makes the script executable.
        std::ofstream(beside) << "#!/bin/sh\nprintf 'beside the executable'\n";
        chmod(beside.c_str(), 0755);
    }
    RecordedReply reply = run_text("printf 'from PATH'");
    unlink(beside.c_str());
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, json_string("beside the executable"));
}

// Each payload is rejected before anything runs: no key at all, a key differing only in letter
// case, a number instead of a string, and a bytes payload. The log file never appears.
TEST_F(RunCommand, ArgumentErrorsStartNothing) {
    struct Case {
        tressal::Payload payload;
        std::string text;
    };
    const Case cases[] = {
        {Json::object(), "invalid args `command` for command `run_command`: command run_command missing required key command"},
        {Json{{"Command", "x"}}, "invalid args `command` for command `run_command`: command run_command missing required key command"},
        {Json{{"command", 5}}, "invalid args `command` for command `run_command`: invalid type: integer `5`, expected a string"},
        {tressal::Bytes{1, 2}, "invalid args `command` for command `run_command`: command run_command expected a value for key command but the IPC call used a bytes payload"},
    };
    for (const Case& c : cases) {
        RecordedReply reply = run(c.payload);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json, json_string(c.text));
    }
    EXPECT_FALSE(m_dir.exists("log"));
}

}  // namespace
