// download_file on Windows: the whole command against a loopback server,
// with its progress events, the Downloads known folder and Windows names.
#include "download_command_support.hpp"
#include "fake_window.hpp"
#include "loopback_http_server.hpp"
#include "test_support.hpp"

#include "src/command/cmds/commands.hpp"

#include <plat/known_folders.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <mutex>
#include <regex>

using fenwo_test::HttpConnection;
using fenwo_test::HttpRequest;
using fenwo_test::LoopbackHttpServer;
using fenwo_test::read_file;
using fenwo_test::TempDir;

namespace {

using Outcome = fenwo_test::DownloadOutcome;

// Fixture for the whole download_file command on Windows; the DownloadCommandTest base supplies
// the temp directory m_dir, args and run_download.
class WindowsDownload : public fenwo_test::DownloadCommandTest {
protected:
    // Builds the command's arguments from url, save path and id and runs it, returning whether it
    // succeeded, its JSON reply and the progress events it emitted.
    Outcome run(const std::string& url, const std::string& save_path, const std::string& id) {
        return run_download(args(url, save_path, id));
    }
};

}  // namespace

// A non-2xx status still saves the body and succeeds: the chunked 404 writes the 9 bytes "not " +
// "found" with total 0, since no length was declared.
TEST_F(WindowsDownload, ProgressFollowsEveryChunkWithTheDeclaredTotal) {
    // 300 * 1024 + 5 = 307205 bytes of 'x', the Content-Length declared by the first case.
    const std::string big(300 * 1024 + 5, 'x');
    struct Case {
        std::string name;
        std::string response;
        std::string body;
        std::uint64_t total;
    };
    const std::vector<Case> cases = {
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, big,
         big.size()},
        {"chunked", "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n" + HttpConnection::chunk("not ") +
                        HttpConnection::chunk("found") + "0\r\n\r\n",
         "not found", 0},
        {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case; the handler takes c by reference, and c outlives the server
        // inside this iteration.
        LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) { conn.send(c.response); });
        std::string target = m_dir.file(c.name + ".bin");
        Outcome outcome = run(server.url("/f"), target, c.name);
        EXPECT_TRUE(outcome.ok) << outcome.reply;
        EXPECT_EQ(outcome.reply, "null");
        EXPECT_TRUE(read_file(target) == c.body);
        // Events appear exactly when there are bytes: the empty body reports none.
        EXPECT_EQ(outcome.events.empty(), c.body.empty());
        std::uint64_t last = 0;
        for (const auto& event : outcome.events) {
            // Counts must rise strictly from 0, so even the first event reports at least one byte.
            EXPECT_GT(event.downloaded, last);
            EXPECT_EQ(event.total, c.total);
            last = event.downloaded;
        }
        // For the empty case the loop never runs and 0 == 0 holds.
        EXPECT_EQ(last, c.body.size());
    }
}

// The server declares 100000 bytes but sends only 20000: the command fails, yet the partial file
// holds exactly the 20000 bytes the last event reported.
TEST_F(WindowsDownload, CutBodyKeepsExactlyTheReportedBytes) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(20000, 'c'));
    });
    std::string target = m_dir.file("cut.bin");
    Outcome outcome = run(server.url("/cut"), target, "cut");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.reply, tressal::to_json_value("request or response body error"));
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events.back().downloaded, 20000u);
    EXPECT_EQ(read_file(target)->size(), 20000u);
}

// Every byte arrives ("written late" is 12 bytes), but the close failure must still turn the
// outcome into an error carrying the system's text for the code.
TEST_F(WindowsDownload, CloseFailureIsTheSystemTextNotSuccess) {
    // Regression: an error reported by CloseHandle was thrown away.
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "written late"); });
    std::string target = m_dir.file("late.bin");
    // Lives across run, so the file's close inside the command sees ERROR_DISK_FULL.
    fenwo_test::FailingCloses closes(ERROR_DISK_FULL);
    Outcome outcome = run(server.url("/late"), target, "late");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.reply, tressal::to_json_value(plat::os_error_text(ERROR_DISK_FULL)));
    ASSERT_FALSE(outcome.events.empty());
    EXPECT_EQ(outcome.events.back().downloaded, 12u);
}

TEST_F(WindowsDownload, EmptySavePathSavesIntoTheDownloadsKnownFolder) {
    auto downloads = plat::downloads_dir();
    ASSERT_TRUE(downloads.has_value()) << downloads.error().message;
    std::filesystem::create_directories(*downloads);
    LoopbackHttpServer server([](const HttpRequest& request, HttpConnection& conn) { conn.respond(200, request.target); });
    // The server's port keeps the name from clashing with other runs, and "%20" checks that the
    // name is not percent-decoded.
    const std::string name = "fenwo-test-" + std::to_string(server.port()) + "-a%20b.txt";
    Outcome outcome = run(server.url("/dir/" + name), "", "raw name");
    EXPECT_TRUE(outcome.ok) << outcome.reply;
    // Joined the Windows way, the name kept raw.
    std::string saved = *downloads + "\\" + name;
    // The server echoes the request target as the body.
    EXPECT_EQ(read_file(saved), "/dir/" + name);
    std::filesystem::remove(saved);

    // A query makes a name Windows refuses: the system's text for it.
    Outcome refused = run(server.url("/report.pdf?x=1"), "", "refused");
    EXPECT_FALSE(refused.ok);
    std::string text = tressal::Json::parse(refused.reply);
    EXPECT_TRUE(std::regex_match(text, std::regex(".+ \\(os error 123\\)"))) << text;
    // No progress is reported when the target could not be opened.
    EXPECT_TRUE(refused.events.empty());
}
