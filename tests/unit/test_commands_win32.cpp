// The page commands on Windows, below the web view: each call is answered
// once with the text a page would get. run_command starts the stand-in
// powershell.exe beside this program; open_url's shell call is recorded.
#include "task_command_support.hpp"

#include "src/command/cmds/commands.hpp"

#include "win32/process_win32.hpp"
#include "win32/wide.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

using proc_test::RecordedReply;
using tressal::Json;

// The JSON form of a string, with quotes and escapes, which is how a text reply appears in
// RecordedReply::json.
std::string json_string(const std::string& text) { return Json(text).dump(); }

// Runs the command on a call tied to a fresh ReplyLog and reads the log as soon as the command
// returns, so only replies given by then are counted. A count other than one is a failure; an
// empty log yields a default RecordedReply.
RecordedReply answer(void (*command)(tressal::CommandCall), const char* name, tressal::Payload payload) {
    proc_test::ReplyLog log;
    command(log.make_call(name, std::move(payload)));
    auto replies = log.replies();
    EXPECT_EQ(replies.size(), 1u) << "a call is answered exactly once";
    return replies.empty() ? RecordedReply{} : replies.front();
}

// Lowercase hex, two digits per byte with the high half first; for example, byte 0x4F gives "4f".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

TEST(RunCommandWin32, RepliesFollowTheExitCodeAndTheMarkRule) {
    struct Case {
        std::string command;
        bool ok;
        std::string text;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"out:" + hex("\xd6\xd0\xce\xc4\r\n"), true, "\xe4\xb8\xad\xe6\x96\x87\r\n", "GBK without a mark"},
        {"out:" + hex("\xef\xbb\xbf" "ok"), true, "ok", "UTF-8 mark dropped"},
        {"out:" + hex(std::string("\xff\xfeo\0k\0", 6)), true, "ok", "UTF-16LE mark dropped"},
        {"exit:3", false, "", "non-zero exit, nothing on stderr"},
        {"out:6f err:" + hex("\xb4\xed\xce\xf3") + " exit:1", false, "\xe9\x94\x99\xe8\xaf\xaf", "failure: stderr in GBK"},
        {"", true, "", "the empty command"},
    };
    for (const Case& c : cases) {
        RecordedReply reply = answer(&fenwo::cmds::run_command, "run_command", Json{{"command", c.command}});
        EXPECT_EQ(reply.ok, c.ok) << c.why;
        EXPECT_EQ(reply.json, json_string(c.text)) << c.why;
    }
}

// A NUL inside the command and a missing "command" key each give a fixed error text, not a process
// result.
TEST(RunCommandWin32, NulAndArgumentErrors) {
    RecordedReply nul = answer(&fenwo::cmds::run_command, "run_command", Json{{"command", std::string("a\0b", 3)}});
    EXPECT_FALSE(nul.ok);
    EXPECT_EQ(nul.json, json_string("nul byte found in provided data"));
    RecordedReply missing = answer(&fenwo::cmds::run_command, "run_command", Json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.json,
              json_string("invalid args `command` for command `run_command`: command run_command missing required key command"));
}

// These are globals because the replaced shell function is a plain function pointer with no place
// for context. The fixture resets both before each test.
std::vector<std::wstring> g_opened;
DWORD g_refusal = 0;

// Records the target first and then applies any refusal, so refused calls still appear in
// g_opened. A null lpFile is recorded as an empty string. A refusal sets the last error and
// returns FALSE.
BOOL WINAPI record_open(SHELLEXECUTEINFOW* info) {
    g_opened.push_back(info->lpFile ? info->lpFile : L"");
    if (g_refusal) {
        SetLastError(g_refusal);
        return FALSE;
    }
    return TRUE;
}

// The constructor installs record_open and keeps the function it replaced. The destructor puts
// that function back, so later tests use the real shell call again.
class OpenUrlWin32 : public ::testing::Test {
protected:
    OpenUrlWin32() {
        g_opened.clear();
        g_refusal = 0;
        m_previous = plat::win32::replace_shell_execute(&record_open);
    }
    ~OpenUrlWin32() override { plat::win32::replace_shell_execute(m_previous); }
    RecordedReply open(tressal::Payload payload) {
        return answer(&fenwo::cmds::open_url, "open_url", std::move(payload));
    }
    plat::win32::ShellExecuteFn m_previous = nullptr;
};

// Text with &, quotes, %VAR%, ^ or nothing at all must reach lpFile as exactly its wide form, with
// no quoting or escaping, and the reply is JSON null. g_opened is cleared on each pass so that it
// holds exactly one entry.
TEST_F(OpenUrlWin32, TextReachesTheShellUnchangedAndRepliesNull) {
    const std::vector<std::string> urls = {"https://x/?a=1&b=2", "https://x/\"&calc&\"", "%PATH%", "^ a b ^", ""};
    for (const std::string& url : urls) {
        g_opened.clear();
        RecordedReply reply = open(Json{{"url", url}});
        EXPECT_TRUE(reply.ok) << url;
        EXPECT_EQ(reply.json, "null") << url;
        EXPECT_EQ(g_opened, std::vector<std::wstring>{plat::win32::to_wide(url)}) << url;
    }
}

// A NUL byte or a wrong argument type fails before any shell call. A refusal with
// ERROR_ACCESS_DENIED, value 5, is checked only by the tail of its text. ASSERT_GT makes sure the
// text is long enough before substr is taken.
TEST_F(OpenUrlWin32, FailuresReplyTheirText) {
    RecordedReply nul = open(Json{{"url", std::string("https://x/\0y", 12)}});
    EXPECT_FALSE(nul.ok);
    EXPECT_EQ(nul.json, json_string("nul byte found in provided data"));
    EXPECT_TRUE(g_opened.empty()) << "nothing handed to the shell";

    RecordedReply bad = open(Json{{"url", 5}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.json, json_string("invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"));
    EXPECT_TRUE(g_opened.empty());

    g_refusal = ERROR_ACCESS_DENIED;
    RecordedReply refused = open(Json{{"url", "https://x"}});
    EXPECT_FALSE(refused.ok);
    const std::string text = Json::parse(refused.json).get<std::string>();
    const std::string tail = " (os error 5)";
    ASSERT_GT(text.size(), tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(GetEnvVarWin32, LetterCaseAndLoneSurrogate) {
    SetEnvironmentVariableW(L"FENWO_CMD_Case", L"v");
    auto found = fenwo::cmds::get_env_var("fenwo_cmd_CASE");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found.value(), "v");

    const std::wstring value = {L'a', wchar_t(0xD800), L'b'};
    SetEnvironmentVariableW(L"FENWO_CMD_SURROGATE", value.c_str());
    auto bad = fenwo::cmds::get_env_var("FENWO_CMD_SURROGATE");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "environment variable was not valid unicode: \"a\\u{d800}b\"");

    auto missing = fenwo::cmds::get_env_var(std::string("FENWO_CMD_Case\0", 15));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "environment variable not found");
    SetEnvironmentVariableW(L"FENWO_CMD_Case", nullptr);
    SetEnvironmentVariableW(L"FENWO_CMD_SURROGATE", nullptr);
}

TEST(GetExeDirWin32, IsTheFolderOfThisProgram) {
    // 32768 wide characters is the longest path Windows allows. n excludes the terminating NUL, so
    // `self` is the exact path, and the expected folder is everything before the last backslash.
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    const std::wstring self(path, n);
    auto dir = fenwo::cmds::get_exe_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    EXPECT_EQ(plat::win32::to_wide(dir.value()), self.substr(0, self.find_last_of(L'\\')));
}

// Only checks that a port number of at least 1 comes back.
TEST(FindPortWin32, GivesAPortFreeAgainAtOnce) {
    auto port = fenwo::cmds::find_port();
    ASSERT_TRUE(port) << port.error().message;
    EXPECT_GE(port.value(), 1);
}

}  // namespace
