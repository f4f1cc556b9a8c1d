// The OS pieces under the quick commands on Windows: the UTF-16 environment
// with its letter-case rule and the quoted form of lone surrogates, the
// executable's folder by Windows path rules, and loopback ports on Winsock.
#include <plat/env.hpp>
#include <plat/net.hpp>
#include <plat/os.hpp>
#include <plat/paths.hpp>

#include "win32/wide.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

using plat::EnvStatus;

// Sets (or with nullptr removes) a variable for one scope.
class ScopedEnv {
public:
    // SetEnvironmentVariableW gets the value as given, so passing nullptr deletes the variable for
    // the scope instead of setting it to an empty string.
    ScopedEnv(const std::wstring& name, const wchar_t* value) : m_name(name) {
        SetEnvironmentVariableW(m_name.c_str(), value);
    }
    // Deletes the variable on exit, whatever it held before the scope began, so later tests see it
    // unset rather than restored.
    ~ScopedEnv() { SetEnvironmentVariableW(m_name.c_str(), nullptr); }

private:
    std::wstring m_name;
};

// The variable is set with mixed case and looked up under four spellings, and each lookup must
// find it. The UTF-16 value comes back as UTF-8: U+00E9 becomes the two bytes C3 A9 and U+4E2D
// becomes three bytes.
TEST(ReadEnvVar, NamesMatchWithoutRegardToLetterCase) {
    ScopedEnv set(L"FENWO_TEST_Case", L"value \u00e9 \u4e2d");
    for (const char* name : {"FENWO_TEST_Case", "fenwo_test_case", "FENWO_TEST_CASE", "fEnWo_TeSt_cAsE"}) {
        plat::EnvLookup found = plat::read_env_var(name);
        EXPECT_EQ(found.status, EnvStatus::Present) << name;
        EXPECT_EQ(found.value, "value \xc3\xa9 \xe4\xb8\xad") << name;
    }
}

// An empty value counts as Present with an empty string, which is a different result from a name
// that cannot match anything.
TEST(ReadEnvVar, EmptyValueIsPresentAndMissingOnesAreNot) {
    ScopedEnv empty(L"FENWO_TEST_EMPTY", L"");
    ScopedEnv set(L"FENWO_TEST_SET", L"x");
    SetEnvironmentVariableW(L"FENWO_TEST_UNSET", nullptr);
    plat::EnvLookup found = plat::read_env_var("FENWO_TEST_EMPTY");
    EXPECT_EQ(found.status, EnvStatus::Present);
    EXPECT_EQ(found.value, "");
    ScopedEnv with_equals(L"FENWO_TEST_EQ", L"left=right");
    // Every name here must be NotPresent. FENWO_TEST_SET\0 has length 15 and would find
    // FENWO_TEST_SET, which holds "x", if the embedded NUL cut the name short. The list also has
    // the empty name, and names holding '=', which splits name from value in an entry. So
    // FENWO_TEST_EQ=left must not match the variable FENWO_TEST_EQ, and names that begin with '='
    // must not match either.
    for (const std::string& name :
         {std::string("FENWO_TEST_UNSET"), std::string("FENWO_TEST_SET\0", 15), std::string("FENWO\0TEST_SET", 14),
          std::string(), std::string("FENWO_TEST_EQ=left"), std::string("FENWO_TEST_EQ="), std::string("="),
          std::string("=C:"), std::string("=FENWO_TEST_EQ")}) {
        EXPECT_EQ(plat::read_env_var(name).status, EnvStatus::NotPresent) << name;
    }
    // An '=' inside the value is kept, and the lowercase name still finds the variable, so the
    // rejections above come from the names alone.
    EXPECT_EQ(plat::read_env_var("fenwo_test_eq").value, "left=right");
}

// 32000 UTF-16 units is close to the 32767-character ceiling Windows puts on a variable, so the
// reader must return values far longer than a small fixed buffer holds.
TEST(ReadEnvVar, LongValueComesBackWhole) {
    const std::wstring value(32000, L'v');
    ScopedEnv set(L"FENWO_TEST_LONG", value.c_str());
    plat::EnvLookup found = plat::read_env_var("FENWO_TEST_LONG");
    EXPECT_EQ(found.status, EnvStatus::Present);
    EXPECT_EQ(found.value, std::string(32000, 'v'));
}

TEST(ReadEnvVar, LoneSurrogatesAreNotUnicodeAndQuoteAsCodeUnits) {
    struct Case {
        std::wstring value;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {std::wstring(L"a") + wchar_t(0xD800) + L"b", R"("a\u{d800}b")"},
        {std::wstring(L"\t\"") + wchar_t(0xDC00), R"("\t\"\u{dc00}")"},
        {std::wstring(1, wchar_t(0xDBFF)), R"("\u{dbff}")"},
        {std::wstring(1, wchar_t(0xDC00)) + wchar_t(0xD800), R"("\u{dc00}\u{d800}")"},  // the wrong order is no pair
        {std::wstring(L"\u00e9 \u200b\\") + wchar_t(0xD800) + wchar_t(0xD83D) + wchar_t(0xDE00),
         "\"\xc3\xa9 \\u{200b}\\\\\\u{d800}\xf0\x9f\x98\x80\""},
    };
    // Each case resets the same name, and the lowercase lookup also exercises the letter-case
    // rule.
    for (const Case& c : cases) {
        ScopedEnv set(L"FENWO_TEST_SURROGATE", c.value.c_str());
        plat::EnvLookup found = plat::read_env_var("fenwo_test_surrogate");
        ASSERT_EQ(found.status, EnvStatus::NotUnicode) << c.quoted;
        EXPECT_EQ(plat::quote_os_string(found.value), c.quoted);
    }
    // A proper pair is valid Unicode.
    const std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)};
    // D83D then DE00 is a high surrogate followed by a low one, so the two join into one code
    // point. Compare the reversed DC00 D800 case above, which stays two escapes.
    ScopedEnv set(L"FENWO_TEST_PAIR", pair.c_str());
    plat::EnvLookup found = plat::read_env_var("FENWO_TEST_PAIR");
    EXPECT_EQ(found.status, EnvStatus::Present);
    EXPECT_EQ(found.value, "\xf0\x9f\x98\x80");
}

// One row for exe_folder_of: a path, then either the expected folder or the exact error message.
struct FolderCase {
    std::string path;
    std::string folder;  // empty: an error is expected
    std::string error;
};

TEST(ExeFolderOf, WindowsRootsAndPrefixes) {
    const std::vector<FolderCase> cases = {
        {R"(C:\Program Files\Fenwo\quennelbrackwood.exe)", R"(C:\Program Files\Fenwo)", ""},
        {R"(Z:\home\u\build\x.exe)", R"(Z:\home\u\build)", ""},
        {R"(C:\x.exe)", R"(C:\)", ""},
        {R"(C:/a/x.exe)", R"(C:/a)", ""},
        {R"(C:\a\\x.exe)", R"(C:\a)", ""},
        {R"(\\?\C:\x.exe)", R"(\\?\C:\)", ""},
        {R"(\\?\C:\a\b\x.exe)", R"(\\?\C:\a\b)", ""},
        {R"(\\?\C:\a/b\x.exe)", R"(\\?\C:\a/b)", ""},  // '/' separates nothing in a verbatim path
        {R"(\\server\share\x.exe)", R"(\\server\share\)", ""},
        {R"(\\server\share\d\x.exe)", R"(\\server\share\d)", ""},
        {R"(\\?\UNC\server\share\x.exe)", R"(\\?\UNC\server\share\)", ""},
        {R"(\\?\UNC\server\share\d\x.exe)", R"(\\?\UNC\server\share\d)", ""},
        {R"(\x.exe)", R"(\)", ""},
        {"C:\\\xe4\xb8\xad\\x.exe", "C:\\\xe4\xb8\xad", ""},
        {R"(x.exe)", "", R"(the executable's path has no parent folder: "x.exe")"},
        {R"(C:\)", "", R"(the executable's path has no parent folder: "C:\\")"},
        {"", "", R"(the executable's path has no parent folder: "")"},
        {"C:\\a\xed\xa0\x80\\x.exe", "", R"(the executable's folder is not valid unicode: "C:\\a\u{d800}")"},
    };
    for (const FolderCase& c : cases) {
        auto folder = plat::exe_folder_of(c.path);
        if (c.error.empty()) {
            // ASSERT stops the loop so value() is never read from a failed result.
            ASSERT_TRUE(folder) << c.path << ": " << folder.error().message;
            EXPECT_EQ(folder.value(), c.folder) << c.path;
        } else {
            ASSERT_FALSE(folder) << c.path;
            EXPECT_EQ(folder.error().message, c.error);
        }
    }
}

// Uses the real path of the running test. The folder must not end in a backslash, and appending a
// backslash plus the file name after the last backslash must name a file that exists.
TEST(ExeFolderOf, TheRunningProgramsFolderHoldsIt) {
    auto exe = plat::current_exe_path();
    ASSERT_TRUE(exe) << exe.error().message;
    auto folder = plat::exe_folder_of(exe.value());
    ASSERT_TRUE(folder) << folder.error().message;
    ASSERT_FALSE(folder->empty());
    EXPECT_NE(folder->back(), '\\');
    const std::wstring name = plat::win32::to_wide(exe->substr(exe->find_last_of('\\') + 1));
    const std::wstring beside = plat::win32::to_wide(folder.value()) + L"\\" + name;
    const DWORD attributes = GetFileAttributesW(beside.c_str());
    // INVALID_FILE_ATTRIBUTES is what GetFileAttributesW returns when it cannot find or read the
    // file.
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES) << "no " << exe.value() << " in " << folder.value();
}

// Port 0 lets the system pick a free port. The inner block closes that listener, so binding the
// exact same port again must succeed at once, in each of three rounds.
TEST(BindTcpListener, PortIsFreeAgainOnceClosed) {
    for (int round = 0; round < 3; ++round) {
        std::uint16_t port = 0;
        {
            auto listener = plat::bind_tcp_listener("127.0.0.1:0", 128);
            ASSERT_TRUE(listener) << listener.error().message;
            auto local = listener->local_port();
            ASSERT_TRUE(local) << local.error().message;
            port = local.value();
        }
        // Zero would mean local_port echoed the requested port rather than the one the system
        // assigned.
        EXPECT_GE(port, 1);
        auto again = plat::bind_tcp_listener("127.0.0.1:" + std::to_string(port));
        ASSERT_TRUE(again) << "the first socket still holds the port: " << again.error().message;
        EXPECT_EQ(again->local_port().value(), port);
    }
}

// The first listener stays open, so binding its port again must fail. Only the tail of the message
// is compared: the system error code in parentheses.
TEST(BindTcpListener, ErrorsCarryTheSystemTextOrTheSyntaxText) {
    auto first = plat::bind_tcp_listener("127.0.0.1:0");
    ASSERT_TRUE(first);
    const std::uint16_t port = first->local_port().value();
    auto second = plat::bind_tcp_listener("127.0.0.1:" + std::to_string(port));
    ASSERT_FALSE(second);
    // Wine words system texts differently from Windows: compare the shape.
    const std::string& message = second.error().message;
    const std::string tail = " (os error 10048)";
    ASSERT_GT(message.size(), tail.size()) << message;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;

    // Each address is rejected by parsing before any socket is made. The cases are a missing port,
    // a host name instead of an IP, a port past 65535 and a negative port.
    for (const char* address : {"127.0.0.1", "localhost:0", "127.0.0.1:65536", "127.0.0.1:-1"}) {
        auto bad = plat::bind_tcp_listener(address);
        ASSERT_FALSE(bad) << address;
        EXPECT_EQ(bad.error().message, "invalid socket address syntax");
    }
}

}  // namespace
