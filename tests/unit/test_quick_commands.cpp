// The quick commands and the OS pieces under them: environment lookup with
// the quoted form of raw values, the loopback port finder, the exe folder.
#include "test_support.hpp"

#include "src/command/cmds/commands.hpp"
#include "src/command/cmds/quick.hpp"

#include <plat/env.hpp>
#include <plat/net.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using fenwo::cmds::get_env_var;
using fenwo_test::ScopedEnv;

// Prefix of the error for a value that is not valid UTF-8; the quoted raw value from
// quote_os_string follows it.
const std::string kNotUnicode = "environment variable was not valid unicode: ";

TEST(GetEnvVar, ReturnsTheValueUnchanged) {
    // The value is valid UTF-8 (the two-byte é) but holds a tab, both quote marks and a backslash,
    // so any quoting or escaping of a valid value would break the equality.
    ScopedEnv plain("FENWO_TEST_PLAIN", "some value \xc3\xa9 \t\"'\\");
    auto value = get_env_var("FENWO_TEST_PLAIN");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value.value(), "some value \xc3\xa9 \t\"'\\");
}

// A variable set to the empty text must come back as success with "", not as the not-found error.
TEST(GetEnvVar, EmptyValueIsTheEmptyTextNotAnError) {
    ScopedEnv empty("FENWO_TEST_EMPTY", "");
    auto value = get_env_var("FENWO_TEST_EMPTY");
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(value.value(), "");
}

TEST(GetEnvVar, NotFoundCases) {
    ScopedEnv set("FENWO_TEST_Case", "x");
    ScopedEnv with_equals("FENWO_TEST_EQ", "left=right");
    // Removes the name even if the test process inherited it, so the first lookup below really is
    // of an absent variable.
    unsetenv("FENWO_TEST_UNSET");
    const std::vector<std::string> names = {
        "FENWO_TEST_UNSET",
        "fenwo_test_case",                      // lookups keep letter case on Linux
        "FENWO_TEST_CASE",
        std::string("FENWO_TEST_Case\0", 16),   // NUL at the end would pass as a C string
        std::string("FENWO\0TEST_Case", 15),
        "",
        // Regression: the C library matched "NAME=left" against the start
        // of "NAME=left=right" and answered "right". No name holds '='.
        "FENWO_TEST_EQ=left",
        "FENWO_TEST_EQ=",
        "FENWO_TEST_EQ=left=right",
        "=",
        "=FENWO_TEST_EQ",
    };
    // Every name must fail with exactly the not-found text; a name with an embedded or trailing
    // NUL would find FENWO_TEST_Case if only its C-string prefix were looked up.
    for (const auto& name : names) {
        auto value = get_env_var(name);
        ASSERT_FALSE(value) << "found a value for: " << name;
        EXPECT_EQ(value.error().message, "environment variable not found");
    }
    // These controls show the two variables are really set, so the failures above come from the
    // names and not from the setup.
    EXPECT_TRUE(get_env_var("FENWO_TEST_Case"));
    EXPECT_EQ(get_env_var("FENWO_TEST_EQ").value(), "left=right");
}

// The raw bytes are a, 0xff, tab, b, quote, c; the error quotes them as "a\xff\tb\"c", so the
// invalid byte becomes \xff and the tab and quote get their short escapes.
TEST(GetEnvVar, InvalidUtf8ValueFailsWithTheQuotedRawValue) {
    ScopedEnv bad("FENWO_TEST_BAD", "a\xff\tb\"c");
    auto value = get_env_var("FENWO_TEST_BAD");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, kNotUnicode + R"("a\xff\tb\"c")");
}

struct QuoteCase {
    std::string raw;
    std::string quoted;
};

TEST(QuoteOsString, EscapesLikeTheErrorTextShowsIt) {
    const std::vector<QuoteCase> cases = {
        {"", R"("")"},
        {"a\xff" "b", R"("a\xffb")"},
        {"\x80", R"("\x80")"},
        {"\xe2\x82", R"("\xe2\x82")"},                  // truncated sequence
        {"\xe2\x82" "A", R"("\xe2\x82A")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
        {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
        {"\t\xff", R"("\t\xff")"},
        {"\n\r", R"("\n\r")"},
        {std::string("\0", 1), R"("\0")"},
        {"\"\xff", R"("\"\xff")"},
        {"\\\xff", R"("\\\xff")"},
        {"it's", R"("it's")"},                          // apostrophe as itself
        {"a b", R"("a b")"},                            // the space as itself
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // precomposed letter as itself
        {"e\xcc\x81", R"("e\u{301}")"},                 // combining acute: Grapheme_Extend
        {"\xe2\x80\x8d", R"("\u{200d}")"},              // ZWJ: Grapheme_Extend, Cf
        {"\xe2\x80\x8b", R"("\u{200b}")"},              // zero-width space: Cf
        {"\xc2\xad", R"("\u{ad}")"},                    // soft hyphen: Cf
        {"\xc2\xa0", R"("\u{a0}")"},                    // no-break space: Zs
        {"\xe3\x80\x80", R"("\u{3000}")"},              // ideographic space: Zs
        {"\xe2\x80\xa8", R"("\u{2028}")"},              // Zl
        {"\xe2\x80\xa9", R"("\u{2029}")"},              // Zp
        {"\xee\x80\x80", R"("\u{e000}")"},              // private use: Co
        {"\xcd\xb8", R"("\u{378}")"},                   // unassigned: Cn
        {"\x01", R"("\u{1}")"},                         // Cc
        {"\x7f", R"("\u{7f}")"},                        // DEL: Cc
        {"\xc2\x85", R"("\u{85}")"},                    // NEL: Cc
        {"\xf0\x9f\x83\x8f", "\"\xf0\x9f\x83\x8f\""},   // a symbol outside the BMP: as itself
        {"\xf3\xa0\x80\x81", R"("\u{e0001}")"},         // language tag: Cf
    };
    // The raw text goes into the failure message so a failing case can be told apart from the
    // others.
    for (const auto& c : cases)
        EXPECT_EQ(plat::quote_os_string(c.raw), c.quoted) << "raw: " << c.raw;
}

struct ExeDirCase {
    std::string path;
    // An empty dir alone is ambiguous, because the root case "/" also expects no folder; the loop
    // decides by whether error is empty.
    std::string dir;    // empty: an error is expected
    std::string error;
};

// Repeated separators collapse ("/a//x" gives "/a"), and a trailing separator is dropped before
// the last part is removed ("/a/b/" gives "/a"). A relative name, the empty path and "/" have no
// parent. Only the folder part is checked for UTF-8, so the error quotes "/opt/\xff" and not the
// whole path.
TEST(ExeDirOf, ParentFolderWithoutTrailingSeparatorRootKeepsIt) {
    const std::vector<ExeDirCase> cases = {
        {"/usr/bin/quennelbrackwood", "/usr/bin", ""},
        {"/opt/app/bin/x", "/opt/app/bin", ""},
        {"/quennelbrackwood", "/", ""},
        {"/a b/\xc3\xa9t\xc3\xa9/x", "/a b/\xc3\xa9t\xc3\xa9", ""},
        {"/a//x", "/a", ""},
        {"/a/b/", "/a", ""},
        {"/", "", "the executable's path has no parent folder: \"/\""},
        {"", "", "the executable's path has no parent folder: \"\""},
        {"quennelbrackwood", "", "the executable's path has no parent folder: \"quennelbrackwood\""},
        {"/opt/\xff/x", "", "the executable's folder is not valid unicode: \"/opt/\\xff\""},
    };
    for (const auto& c : cases) {
        auto dir = fenwo::cmds::exe_dir_of(c.path);
        if (c.error.empty()) {
            ASSERT_TRUE(dir) << c.path << ": " << dir.error().message;
            EXPECT_EQ(dir.value(), c.dir);
        } else {
            ASSERT_FALSE(dir) << c.path;
            EXPECT_EQ(dir.error().message, c.error);
        }
    }
}

TEST(GetExeDir, IsTheFolderHoldingThisTestBinary) {
    auto dir = fenwo::cmds::get_exe_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    ASSERT_FALSE(dir.value().empty());
    EXPECT_EQ(dir.value().front(), '/');
    EXPECT_NE(dir.value().back(), '/');
    // On Linux this link resolves to the absolute path of the running test binary, so the binary's
    // file name must exist inside the folder that get_exe_dir returned.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dir.value()) / self.filename()));
}

// Inode numbers of the sockets this process has open.
std::set<std::string> open_socket_links(const std::string& fd_dir) {
    std::set<std::string> links;
    // Each entry in the fd folder is one open descriptor of this process, listed as a symlink.
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir)) {
        std::error_code ec;
        // The error_code form skips descriptors that cannot be read, such as ones closed while the
        // listing runs, instead of throwing.
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        // rfind with position 0 is a prefix test; socket descriptors link to text of the form
        // socket:[inode].
        if (!ec && target.string().rfind("socket:", 0) == 0)
            links.insert(target.string());
    }
    return links;
}

// Three rounds show that each probe releases its port. Comparing the socket sets before and after
// shows that find_port leaves no socket open.
TEST(FindPort, GivesAPortThatIsFreeAgainAtOnce) {
    const auto sockets_before = open_socket_links("/proc/self/fd");
    for (int round = 0; round < 3; ++round) {
        auto port = fenwo::cmds::find_port();
        ASSERT_TRUE(port) << port.error().message;
        EXPECT_GE(port.value(), 1);
        // No socket of ours is left on it: binding it again succeeds.
        auto again = plat::bind_tcp_listener("127.0.0.1:" + std::to_string(port.value()));
        ASSERT_TRUE(again) << again.error().message;
        // local_port confirms the listener holds the requested port itself and did not fall back
        // to another one.
        auto port_again = again->local_port();
        ASSERT_TRUE(port_again);
        EXPECT_EQ(port_again.value(), port.value());
    }
    EXPECT_EQ(open_socket_links("/proc/self/fd"), sockets_before);
}

TEST(BindTcpListener, SocketIsNotInheritedByChildProcesses) {
    const auto before = open_socket_links("/proc/self/fd");
    auto listener = plat::bind_tcp_listener("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message;
    auto after = open_socket_links("/proc/self/fd");
    std::set<std::string> ours;
    for (const auto& link : after)
        if (!before.count(link))
            ours.insert(link);
    // Exactly one new socket must appear, or the link searched for in the child's listing would be
    // ambiguous.
    ASSERT_EQ(ours.size(), 1u);

    // The child lists its own descriptors after exec.
    FILE* child = popen("for f in /proc/self/fd/*; do readlink \"$f\"; done", "r");
    ASSERT_NE(child, nullptr);
    std::string listing;
    char buffer[256];
    // fgets reads at most 255 bytes at a time, but the pieces are appended in order, so long links
    // still end up whole in the listing.
    while (fgets(buffer, sizeof buffer, child))
        listing += buffer;
    pclose(child);
    // The child lists its descriptors after exec. The listener's link must be missing there, which
    // holds only if the descriptor was marked close-on-exec.
    EXPECT_EQ(listing.find(*ours.begin()), std::string::npos) << listing;
}

// System failures read as the C library text followed by "(os error N)", while parse failures use
// one fixed text. On Linux, 99 is EADDRNOTAVAIL and 98 is EADDRINUSE.
TEST(BindTcpListener, ErrorsCarryTheSystemTextAndLeaveNoSocket) {
    const auto before = open_socket_links("/proc/self/fd");
    struct ErrorCase {
        std::string address;
        std::string error;
    };
    const std::vector<ErrorCase> cases = {
        // TEST-NET-1 is no address of this host.
        {"192.0.2.1:0", "Cannot assign requested address (os error 99)"},
        {"127.0.0.1", "invalid socket address syntax"},
        {"localhost:0", "invalid socket address syntax"},  // no name lookup
        {"127.0.0.1:65536", "invalid socket address syntax"},
        {"127.0.0.1:-1", "invalid socket address syntax"},
    };
    for (const auto& c : cases) {
        auto listener = plat::bind_tcp_listener(c.address);
        ASSERT_FALSE(listener) << c.address;
        EXPECT_EQ(listener.error().message, c.error);
    }
    // Failed binds, including one that fails after a socket was created, must leave the set of
    // open sockets unchanged.
    EXPECT_EQ(open_socket_links("/proc/self/fd"), before);
}

TEST(BindTcpListener, PortInUseIsReportedWithTheSystemText) {
    // first stays alive until the test ends, so its port is still bound when the second bind is
    // tried.
    auto first = plat::bind_tcp_listener("127.0.0.1:0");
    ASSERT_TRUE(first);
    auto port = first->local_port();
    ASSERT_TRUE(port);
    auto second = plat::bind_tcp_listener("127.0.0.1:" + std::to_string(port.value()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Address already in use (os error 98)");
}

}  // namespace
