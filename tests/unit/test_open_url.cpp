// open_url below the web view: a stand-in xdg-open on PATH records how it was
// called, so each case shows exactly one launcher with the text as one argument.
#include "process_test_support.hpp"
#include "task_command_support.hpp"

#include "src/command/cmds/commands.hpp"

#include <plat/os.hpp>
#include <plat/process.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using proc_test::RecordedReply;
using tressal::Json;

class OpenUrl : public ::testing::Test {
protected:
    OpenUrl()
        : m_path("PATH", proc_test::path_with(m_dir.path())),
          m_log("FENWO_LAUNCHER_LOG", m_dir.file("log")),
          m_exit("FENWO_LAUNCHER_EXIT", std::string("0")) {
        // One line per start: the argument count, then each argument in brackets.
        m_dir.write_script("xdg-open",
                           "{ printf '%s' \"$#\"; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> "
                           "\"$FENWO_LAUNCHER_LOG\"\n"
                           "exit \"$FENWO_LAUNCHER_EXIT\"");
    }

    RecordedReply open(tressal::Payload payload) {
        proc_test::ReplyLog log;
        fenwo::cmds::open_url(log.make_call("open_url", std::move(payload)));
        auto replies = log.replies();
        EXPECT_EQ(replies.size(), 1u) << "a call is answered exactly once";
        return replies.empty() ? RecordedReply{} : replies.front();
    }

    std::string launches() const { return m_dir.read("log"); }

    proc_test::TempDir m_dir;
    proc_test::ScopedEnv m_path;
    proc_test::ScopedEnv m_log;
    proc_test::ScopedEnv m_exit;
};

TEST_F(OpenUrl, TextReachesOneLauncherAsOneArgument) {
    const std::string texts[] = {
        "https://example.test/",
        "https://example.test/?a=1&b=2",
        "https://x/\"; touch pwned; \"",
        "$(touch pwned) `touch pwned` %PATH% & | ; > out",
        "",
        "/some/folder/not a url",
        "https://example.test/\xC3\xA9\n",
    };
    for (const std::string& text : texts) {
        std::remove(m_dir.file("log").c_str());
        RecordedReply reply = open(Json{{"url", text}});
        EXPECT_TRUE(reply.ok) << text;
        EXPECT_EQ(reply.json, "null") << text;
        EXPECT_EQ(launches(), "1 [" + text + "]\n") << "exactly one launcher, text whole";
    }
    EXPECT_FALSE(m_dir.exists("pwned"));
}

TEST_F(OpenUrl, LauncherFailureNamesTheCommandAndTheExitStatus) {
    proc_test::ScopedEnv exit_code("FENWO_LAUNCHER_EXIT", std::string("1"));
    RecordedReply reply = open(Json{{"url", "https://x"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, Json("Launcher \"xdg-open\" \"https://x\" failed with exit status: 1").dump());
    EXPECT_EQ(launches(), "1 [https://x]\n") << "no second attempt";
}

TEST_F(OpenUrl, LauncherKilledBySignal) {
    m_dir.write_script("xdg-open", "kill -TERM $$");
    RecordedReply reply = open(Json{{"url", "a\"b"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, Json("Launcher \"xdg-open\" \"a\\\"b\" failed with signal: 15 (SIGTERM)").dump());
}

TEST_F(OpenUrl, MissingLauncher) {
    proc_test::ScopedEnv path("PATH", std::string("/nonexistent"));
    RecordedReply reply = open(Json{{"url", "https://x"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, Json("program not found").dump());
}

TEST_F(OpenUrl, NulByteStartsNothing) {
    RecordedReply reply = open(Json{{"url", std::string("https://x/\0y", 12)}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.json, Json("nul byte found in provided data").dump());
    EXPECT_FALSE(m_dir.exists("log"));
}

TEST_F(OpenUrl, ArgumentErrorsStartNothing) {
    struct Case {
        tressal::Payload payload;
        std::string text;
    };
    const Case cases[] = {
        {Json::object(), "invalid args `url` for command `open_url`: command open_url missing required key url"},
        {Json{{"url", nullptr}}, "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
        {Json{{"url", true}}, "invalid args `url` for command `open_url`: invalid type: boolean `true`, expected a string"},
        {tressal::Bytes{}, "invalid args `url` for command `open_url`: command open_url expected a value for key url but the IPC call used a bytes payload"},
    };
    for (const Case& c : cases) {
        RecordedReply reply = open(c.payload);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.json, Json(c.text).dump());
    }
    EXPECT_FALSE(m_dir.exists("log"));
}

TEST(OpenWithDefaultHandler, LooksTheLauncherUpOnPathOnly) {
    proc_test::TempDir dir;
    proc_test::ScopedEnv path("PATH", proc_test::path_with(dir.path()));
    dir.write_script("xdg-open", "exit 0");
    // A failing launcher beside the executable must not be the one chosen.
    auto exe = plat::current_exe_path();
    ASSERT_TRUE(exe);
    const std::string beside = exe->substr(0, exe->rfind('/')) + "/xdg-open";
    ASSERT_NE(access(beside.c_str(), F_OK), 0) << "an xdg-open already sits beside the test binary";
    {
        std::ofstream(beside) << "#!/bin/sh\nexit 1\n";
        chmod(beside.c_str(), 0755);
    }
    auto opened = plat::open_with_default_handler("https://x");
    unlink(beside.c_str());
    EXPECT_TRUE(opened) << opened.error().message;
}

}  // namespace
