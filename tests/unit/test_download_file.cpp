// download_file: the target path rule, the progress event's JSON, the
// Downloads folder lookup, and the whole command against a loopback server
// with a stand-in application that counts events through a native listener.
#include "download_command_support.hpp"
#include "fake_window.hpp"
#include "loopback_http_server.hpp"
#include "test_support.hpp"

#include "src/command/cmds/commands.hpp"
#include "src/command/cmds/download_file.hpp"
#include "src/command/cmds/download_progress.hpp"

#include <plat/known_folders.hpp>
#include <plat/paths.hpp>
#include <tressal/app.hpp>
#include <tressal/window.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

using fenwo_test::closed_loopback_port;
using fenwo_test::Gate;
using fenwo_test::HttpConnection;
using fenwo_test::HttpRequest;
using fenwo_test::LoopbackHttpServer;
using fenwo_test::read_file;
using fenwo_test::ScopedEnv;
using fenwo_test::TempDir;
using fenwo_test::write_file;

namespace {

// True only when stat succeeds; any stat failure counts as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// HOME and XDG_CONFIG_HOME in a temporary folder whose user-dirs.dirs names
// $HOME/Downloads; no proxies from the surroundings.
class DownloadsHome {
public:
    // m_home is declared before m_env, so the temporary folder exists before its path is read
    // here, and destruction restores the environment before the folder goes. A nullptr entry
    // unsets that variable. With XDG_CONFIG_HOME unset, the lookup falls back to $HOME/.config, as
    // ConfigHomeDefaultsToDotConfig shows.
    DownloadsHome()
        : m_env({{"HOME", m_home.path().c_str()},
                 {"XDG_CONFIG_HOME", nullptr},
                 {"http_proxy", nullptr},
                 {"HTTP_PROXY", nullptr},
                 {"all_proxy", nullptr},
                 {"ALL_PROXY", nullptr}}) {
        ::mkdir((m_home.path() + "/.config").c_str(), 0700);
        ::mkdir(downloads().c_str(), 0700);
        // Points XDG_DOWNLOAD_DIR at $HOME/Downloads, so downloads_dir() resolves inside the
        // temporary home.
        write_file(m_home.path() + "/.config/user-dirs.dirs",
                   "# written by the test\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    }
    std::string home() const { return m_home.path(); }
    std::string downloads() const { return m_home.path() + "/Downloads"; }

private:
    TempDir m_home;
    ScopedEnv m_env;
};

}  // namespace

// A '/' is inserted only when the base lacks a trailing one. An absolute name replaces the base.
// "..", backslashes and other text stay literal. An empty base returns the name alone, and an
// empty name yields the base plus '/'.
TEST(DownloadPath, JoinsNamesTheWayThePlatformDoes) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/home/u/Downloads", "report.pdf", "/home/u/Downloads/report.pdf"},
        {"/home/u/Downloads/", "report.pdf", "/home/u/Downloads/report.pdf"},
        {"/home/u/Downloads", "", "/home/u/Downloads/"},
        {"/home/u/Downloads", "/etc/absolute", "/etc/absolute"},
        {"/home/u/Downloads", "../up.txt", "/home/u/Downloads/../up.txt"},
        {"/home/u/Downloads", "back\\slash", "/home/u/Downloads/back\\slash"},
        {"", "bare", "bare"},
    };
    for (const auto& [base, name, joined] : cases)
        EXPECT_EQ(plat::resolve_in_base_dir(base, name), joined) << base << " + " << name;
}

// With no save path, the name is the raw URL text after its last '/'. Query, fragment and percent
// escapes are kept, so ".../dl/report.pdf?token=a&b=c#top" becomes "report.pdf?token=a&b=c#top". A
// URL with no '/' is used whole. A non-empty save path is returned as given, even when relative.
TEST(DownloadPath, TargetFollowsTheUrlTextAndSavePath) {
    DownloadsHome home;
    const std::string dl = home.downloads();
    struct Case {
        std::string url, save_path, target;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080/files/report.pdf", "", dl + "/report.pdf"},
        {"http://127.0.0.1/dl/report.pdf?token=a&b=c#top", "", dl + "/report.pdf?token=a&b=c#top"},
        {"http://127.0.0.1/files/", "", dl + "/"},
        {"http://127.0.0.1/my%20file%2Fname.txt", "", dl + "/my%20file%2Fname.txt"},
        {"no-slash-at-all", "", dl + "/no-slash-at-all"},
        {"http://127.0.0.1/a/..", "", dl + "/.."},
        {"http://127.0.0.1/a/report.pdf", "/tmp/elsewhere/out.bin", "/tmp/elsewhere/out.bin"},
        {"http://127.0.0.1/a/report.pdf", "relative/out.bin", "relative/out.bin"},
    };
    for (const auto& c : cases) {
        auto got = fenwo::cmds::download_target_path(c.url, c.save_path);
        ASSERT_TRUE(got.has_value()) << c.url;
        EXPECT_EQ(*got, c.target) << c.url;
    }
}

// Only the exact key XDG_DOWNLOAD_DIR counts, and its value must be quoted and start with $HOME or
// '/'. Blanks around the key and '=' are allowed, backslash escapes are honoured, and the last
// entry wins. Comments and other keys are ignored. Anything else fails with "failed to resolve
// resource".
TEST(DownloadsFolder, ReadsTheXdgUserDirsFile) {
    TempDir home;
    const std::string h = home.path();
    struct Case {
        std::string name;
        std::optional<std::string> file;  // user-dirs.dirs text; none: no file
        std::optional<std::string> folder;  // none: "failed to resolve resource"
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, std::nullopt},
        {"no download entry", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
        {"home relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", h + "/Downloads"},
        {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/downloads\"\n", "/srv/downloads"},
        {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", h},
        {"blanks around", "  XDG_DOWNLOAD_DIR =\t\"$HOME/Spaced Out\"  \n", h + "/Spaced Out"},
        {"escapes", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", h + "/My \"Files\""},
        {"last entry wins", "XDG_DOWNLOAD_DIR=\"$HOME/first\"\nXDG_DOWNLOAD_DIR=\"$HOME/second\"\n", h + "/second"},
        {"comment ignored", "# XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n", std::nullopt},
        {"relative ignored", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
        {"unquoted ignored", "XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
        {"other key ignored", "XDG_DOWNLOADS_DIR=\"$HOME/x\"\n", std::nullopt},
    };
    const std::string config = h + "/config";
    ::mkdir(config.c_str(), 0700);
    ScopedEnv env({{"HOME", h.c_str()}, {"XDG_CONFIG_HOME", config.c_str()}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((config + "/user-dirs.dirs").c_str());
        if (c.file)
            write_file(config + "/user-dirs.dirs", *c.file);
        auto got = plat::downloads_dir();
        if (c.folder) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.folder);
        } else {
            // `*got` is streamed only when the assertion fails, which is exactly when got holds a
            // value.
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().message, "failed to resolve resource");
        }
    }
}

// An unset, empty or relative XDG_CONFIG_HOME all fall back to $HOME/.config. With HOME unset, the
// lookup fails.
TEST(DownloadsFolder, ConfigHomeDefaultsToDotConfig) {
    TempDir home;
    ::mkdir((home.path() + "/.config").c_str(), 0700);
    write_file(home.path() + "/.config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
    for (const char* config_home : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        ScopedEnv env({{"HOME", home.path().c_str()}, {"XDG_CONFIG_HOME", config_home}});
        auto got = plat::downloads_dir();
        ASSERT_TRUE(got.has_value()) << (config_home ? config_home : "(unset)");
        EXPECT_EQ(*got, home.path() + "/Dl");
    }
    ScopedEnv no_home({{"HOME", nullptr}});
    EXPECT_EQ(plat::downloads_dir().error().message, "failed to resolve resource");
}

TEST(DownloadProgressJson, ExactMembersAndEscaping) {
    const std::vector<std::pair<fenwo::cmds::DownloadProgress, std::string>> cases = {
        {{"file-1", 5, 10}, R"({"fileId":"file-1","downloaded":5,"total":10})"},
        {{"", 1, 0}, R"({"fileId":"","downloaded":1,"total":0})"},
        {{"say \"hi\" \\ there", 2, 2}, R"({"fileId":"say \"hi\" \\ there","downloaded":2,"total":2})"},
        {{"\b\t\n\f\r", 3, 3}, R"({"fileId":"\b\t\n\f\r","downloaded":3,"total":3})"},
        {{std::string("\x01\x1f\x7f", 3), 4, 4}, "{\"fileId\":\"\\u0001\\u001f\x7f\",\"downloaded\":4,\"total\":4}"},
        {{std::string("nul\0byte", 8), 4, 4}, R"({"fileId":"nul\u0000byte","downloaded":4,"total":4})"},
        {{"a/b</script>", 6, 6}, R"({"fileId":"a/b</script>","downloaded":6,"total":6})"},
        {{"файл ✓ 🎴", 7, 7}, R"({"fileId":"файл ✓ 🎴","downloaded":7,"total":7})"},
        {{"max", UINT64_MAX, UINT64_MAX},
         R"({"fileId":"max","downloaded":18446744073709551615,"total":18446744073709551615})"},
    };
    for (const auto& [progress, json] : cases) {
        std::string out;
        fenwo::cmds::write_download_progress_json(progress, out);
        EXPECT_EQ(out, json);
    }
    // The writer appends to `out` rather than replacing what is already there.
    std::string appended = "prefix";
    fenwo::cmds::write_download_progress_json({"x", 1, 2}, appended);
    EXPECT_EQ(appended, R"(prefix{"fileId":"x","downloaded":1,"total":2})");
}

namespace {

using Outcome = fenwo_test::DownloadOutcome;
using Progress = fenwo_test::DownloadProgress;

// Is `path` open in this process? Looks through /proc/self/fd.
bool open_in_process(const std::string& path) {
    // realpath resolves symlinks so the path compares equal to the link targets in /proc. A path
    // that cannot be resolved, such as a missing file, returns false.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return false;
    DIR* dir = ::opendir("/proc/self/fd");
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        char link[PATH_MAX];
        std::string fd_path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink does not NUL-terminate its result, so only the returned length `n` is compared.
        // The loop scans every entry rather than stopping at the first match.
        ssize_t n = ::readlink(fd_path.c_str(), link, sizeof link - 1);
        if (n > 0 && std::string_view(link, static_cast<size_t>(n)) == resolved)
            found = true;
    }
    ::closedir(dir);
    return found;
}

class DownloadCommand : public fenwo_test::DownloadCommandTest {
protected:
    // Runs the command on this thread with `payload` and collects the outcome.
    Outcome run(tressal::Json payload, const std::string& watch_path = "") {
        // Without a watch path the download runs plainly. With one, the callback records in
        // file_open_at_reply whether that file is still open in this process when the callback
        // runs.
        if (watch_path.empty())
            return run_download(std::move(payload));
        return run_download(std::move(payload),
                            [&](Outcome& outcome) { outcome.file_open_at_reply = open_in_process(watch_path); });
    }

    // Events of one call: each after a chunk, strictly increasing, the last
    // one at `final_size`, all with `total`.
    static void expect_progress(const std::vector<Progress>& events, std::uint64_t final_size, std::uint64_t total) {
        // Requires at least one event. The first event must exceed 0, each later one must exceed
        // its predecessor, all must carry `total`, and the last must equal final_size. For
        // example, a 12-byte body read in one piece gives the single event {12, 12}.
        ASSERT_FALSE(events.empty());
        std::uint64_t last = 0;
        for (const auto& event : events) {
            EXPECT_GT(event.downloaded, last);
            EXPECT_EQ(event.total, total);
            last = event.downloaded;
        }
        EXPECT_EQ(last, final_size);
    }
};

// A failure reply is the message encoded as a JSON string.
std::string failure_json(const std::string& text) { return tressal::to_json_value(text); }

}  // namespace

// Neither the 404 nor the 500 status fails the command: the body is saved and the reply is null.
// The body of 5 MiB plus 3 bytes produces several progress events. file_open_at_reply must be
// false, so the file is closed before the reply.
TEST_F(DownloadCommand, SavesTheBodyWhateverTheStatus) {
    struct Case {
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {200, "the file's content"},
        {404, "<h1>404 Not Found</h1>"},
        {500, "server trouble"},
        {200, std::string(5 * 1024 * 1024 + 3, 'z')},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) { conn.respond(c.status, c.body); });
        std::string target = m_dir.file("saved-" + std::to_string(n));
        std::string id = "id-" + std::to_string(n++);
        Outcome got = run(args(server.url("/file"), target, id), target);
        EXPECT_TRUE(got.ok) << got.reply;
        EXPECT_EQ(got.reply, "null");
        EXPECT_FALSE(got.file_open_at_reply);
        EXPECT_TRUE(read_file(target) == c.body);
        expect_progress(got.events, c.body.size(), c.body.size());
    }
}

// A chunked body has no length up front, so every event reports total 0, while downloaded still
// reaches 20 × 1000 = 20000.
TEST_F(DownloadCommand, ChunkedBodyReportsTotalZero) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (int i = 0; i < 20; ++i)
            conn.send(HttpConnection::chunk(std::string(1000, static_cast<char>('a' + i))));
        conn.send("0\r\n\r\n");
    });
    std::string target = m_dir.file("chunked.bin");
    Outcome got = run(args(server.url("/chunked"), target, "chunked"));
    EXPECT_EQ(got.reply, "null");
    EXPECT_EQ(read_file(target)->size(), 20000u);
    expect_progress(got.events, 20000, 0);
}

// The file is still created, but with no bytes received no progress event is sent.
TEST_F(DownloadCommand, EmptyBodyLeavesAnEmptyFileAndNoEvent) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, ""); });
    std::string target = m_dir.file("empty.bin");
    Outcome got = run(args(server.url("/empty"), target, "empty"));
    EXPECT_EQ(got.reply, "null");
    EXPECT_EQ(read_file(target), "");
    EXPECT_TRUE(got.events.empty());
}

// A 10000-byte file followed by a 3-byte body must read exactly "new". Writing over the old file
// in place would leave 9997 'O's behind.
TEST_F(DownloadCommand, ExistingFileIsEmptiedFirst) {
    std::string target = m_dir.file("existing.txt");
    write_file(target, std::string(10000, 'O'));
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "new"); });
    Outcome got = run(args(server.url("/new"), target, "existing"));
    EXPECT_EQ(got.reply, "null");
    EXPECT_EQ(read_file(target), "new");
}

// The server echoes the request target as the body. The file is saved in Downloads under the raw
// last URL segment.
TEST_F(DownloadCommand, EmptySavePathSavesIntoDownloadsUnderTheRawName) {
    DownloadsHome home;
    LoopbackHttpServer server([](const HttpRequest& request, HttpConnection& conn) { conn.respond(200, request.target); });
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/files/report.pdf", "report.pdf"},
        {"/files/my%20report%21.pdf", "my%20report%21.pdf"},
        // Linux takes '?' and '#' in file names, so the whole raw text is the name.
        {"/files/report.pdf?version=2#page=3", "report.pdf?version=2#page=3"},
    };
    for (const auto& [path, name] : cases) {
        Outcome got = run(args(server.url(path), "", name));
        EXPECT_EQ(got.reply, "null") << path;
        EXPECT_TRUE(read_file(home.downloads() + "/" + name).has_value()) << name;
    }
}

// The empty name makes the target the Downloads folder itself (EISDIR). Missing parent folders are
// not created (ENOENT), and a NUL byte in the path gives EINVAL. Each message is the system text
// plus "(os error N)".
TEST_F(DownloadCommand, TargetsThatCannotBeOpenedFailWithTheSystemText) {
    DownloadsHome home;
    struct Case {
        std::string name, path, save_path, text;
    };
    const std::vector<Case> cases = {
        // The name after the trailing '/' is empty: the target is the folder.
        {"trailing slash", "/files/", "", "Is a directory (os error 21)"},
        {"missing folder", "/file.bin", m_dir.file("no/such/folder/file.bin"), "No such file or directory (os error 2)"},
        {"nul in path", "/file.bin", std::string("/tmp/a\0b", 8), "Invalid argument (os error 22)"},
    };
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "body"); });
    size_t requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome got = run(args(server.url(c.path), c.save_path, c.name));
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.reply, failure_json(c.text));
        EXPECT_TRUE(got.events.empty());
        // The request went out and was answered before the file was tried.
        EXPECT_EQ(server.requests().size(), ++requests);
    }
    EXPECT_FALSE(exists(m_dir.file("no")));
}

// There is no user-dirs.dirs file and XDG_CONFIG_HOME is unset, so the Downloads folder cannot be
// resolved. The request is still made first, and nothing is written into the home folder.
TEST_F(DownloadCommand, UnknownDownloadsFolderFailsAfterTheRequest) {
    TempDir home;
    ScopedEnv env({{"HOME", home.path().c_str()}, {"XDG_CONFIG_HOME", nullptr}});
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "body"); });
    Outcome got = run(args(server.url("/report.pdf"), "", "nowhere"));
    EXPECT_EQ(got.reply, failure_json("failed to resolve resource"));
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_FALSE(exists(home.path() + "/report.pdf"));
}

// The header promises 1,000,000 bytes but only 307,200 are sent before the handler returns. The
// partial file must hold exactly the bytes the last event reported, and every event's total stays
// 1,000,000.
TEST_F(DownloadCommand, ConnectionCutKeepsExactlyTheReportedBytes) {
    const std::string sent(300 * 1024, 'p');
    LoopbackHttpServer server([&](const HttpRequest&, HttpConnection& conn) {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
        conn.send(sent);
    });
    std::string target = m_dir.file("cut.bin");
    Outcome got = run(args(server.url("/cut"), target, "cut"));
    EXPECT_EQ(got.reply, failure_json("request or response body error"));
    ASSERT_TRUE(read_file(target).has_value());
    expect_progress(got.events, sent.size(), 1000000);
    EXPECT_EQ(read_file(target)->size(), got.events.back().downloaded);
}

// /dev/full opens fine but every write fails with ENOSPC. No progress event precedes the failed
// write.
TEST_F(DownloadCommand, WriteFailureIsTheSystemText) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "no room for this"); });
    Outcome got = run(args(server.url("/full"), "/dev/full", "full"));
    EXPECT_EQ(got.reply, failure_json("No space left on device (os error 28)"));
    EXPECT_TRUE(got.events.empty());
}

// Closing the file reports ENOSPC even though all 12 bytes of "written late" were written and
// reported. The reply must be that error, not null.
TEST_F(DownloadCommand, CloseFailureIsTheSystemTextNotSuccess) {
    // Regression: an error reported by the close was thrown away.
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "written late"); });
    const std::string target = m_dir.file("late.bin");
    fenwo_test::FailingCloses closes(ENOSPC);
    Outcome got = run(args(server.url("/late"), target, "late"));
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.reply, failure_json(plat::os_error_text(ENOSPC)));
    expect_progress(got.events, 12, 12);
}

// A URL that cannot be parsed and a refused connection each fail with their own text. The target
// file is never created, because the request fails before any file is opened.
TEST_F(DownloadCommand, RequestFailuresTouchNoFile) {
    std::string refused = "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/report.pdf";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not a url", "builder error"},
        {refused, "error sending request for url (" + refused + ")"},
    };
    for (const auto& [url, text] : cases) {
        std::string target = m_dir.file("untouched");
        Outcome got = run(args(url, target, "failing"));
        EXPECT_EQ(got.reply, failure_json(text)) << url;
        EXPECT_FALSE(exists(target));
    }
}

// The handler reads the hop count after "/hop/" (substr(5)) and redirects to count − 1 until it
// reaches 0. /hop/10 needs 10 redirects and succeeds. /hop/11 needs an 11th redirect, the one from
// /hop/1, and the error names that URL.
TEST_F(DownloadCommand, FollowsRedirectsUpToTen) {
    LoopbackHttpServer server([](const HttpRequest& request, HttpConnection& conn) {
        int n = std::atoi(request.target.substr(5).c_str());
        if (n == 0)
            conn.respond(200, "final");
        else
            conn.respond(302, "", {"Location: /hop/" + std::to_string(n - 1)});
    });
    std::string ok_target = m_dir.file("ten");
    EXPECT_EQ(run(args(server.url("/hop/10"), ok_target, "ten")).reply, "null");
    EXPECT_EQ(read_file(ok_target), "final");
    std::string bad_target = m_dir.file("eleven");
    EXPECT_EQ(run(args(server.url("/hop/11"), bad_target, "eleven")).reply,
              failure_json("error following redirect for url (" + server.url("/hop/1") + ")"));
    EXPECT_FALSE(exists(bad_target));
}

// Arguments are read in the order url, savePath, fileId, and the first bad one is reported. This
// happens before any request is sent or any file is created.
TEST_F(DownloadCommand, ArgumentErrorsComeFirstAndInOrder) {
    LoopbackHttpServer server([](const HttpRequest&, HttpConnection& conn) { conn.respond(200, "x"); });
    struct Case {
        tressal::Json payload;
        std::string key;  // the argument the error names
    };
    const std::vector<Case> cases = {
        // "url" is missing: "savePath" and "fileId" are not read, whatever they hold.
        {{{"savePath", 5}, {"fileId", nullptr}}, "url"},
        {{{"url", server.url("/")}, {"fileId", "x"}}, "savePath"},
        {{{"url", server.url("/")}, {"savePath", m_dir.file("never")}, {"fileId", 12}}, "fileId"},
        {tressal::Json::array(), "url"},
    };
    for (const auto& c : cases) {
        Outcome got = run(c.payload);
        EXPECT_FALSE(got.ok);
        auto text = tressal::Json::parse(got.reply).get<std::string>();
        EXPECT_TRUE(text.starts_with("invalid args `" + c.key + "` for command `download_file`: ")) << text;
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(exists(m_dir.file("never")));
}

// The Gate holds each response after its headers until both requests have arrived, so the two
// bodies are received at the same time. Each call must report only its own bytes, totals and file.
TEST_F(DownloadCommand, TwoDownloadsAtOnceKeepTheirOwnCounters) {
    Gate both_in;
    LoopbackHttpServer server([&](const HttpRequest& request, HttpConnection& conn) {
        size_t pieces = request.target == "/a" ? 30 : 45;
        conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        both_in.wait();
        for (size_t i = 0; i < pieces; ++i)
            conn.send(HttpConnection::chunk(std::string(4096, request.target[1])));
        conn.send("0\r\n\r\n");
    });
    Outcome a, b;
    // a and b are each written only by their own thread and read only after join.
    std::thread first([&] { a = run(args(server.url("/a"), m_dir.file("a"), "same-server-a")); });
    std::thread second([&] { b = run(args(server.url("/b"), m_dir.file("b"), "same-server-b")); });
    ASSERT_TRUE(server.wait_for_requests(2));
    both_in.open();
    first.join();
    second.join();
    EXPECT_EQ(a.reply, "null");
    EXPECT_EQ(b.reply, "null");
    expect_progress(a.events, 30 * 4096, 0);
    expect_progress(b.events, 45 * 4096, 0);
    EXPECT_EQ(read_file(m_dir.file("a")), std::string(30 * 4096, 'a'));
    EXPECT_EQ(read_file(m_dir.file("b")), std::string(45 * 4096, 'b'));
}
