// The Windows forms of the small OS services: system error texts, the
// executable's path, the data folder, folder creation, threads with a chosen
// stack and name, and the process's exit.
#include <plat/os.hpp>

#include "test_support.hpp"
#include "win32/wide.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using plat::win32::from_wide;
using plat::win32::to_wide;

std::string env_utf8(const wchar_t* name) {
    wchar_t buffer[32768];
    DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
    return n == 0 || n >= 32768 ? std::string() : from_wide(std::wstring_view(buffer, n));
}

TEST(OsErrorText, SystemMessageThenTheCode) {
    // Shapes only: Wine and each Windows language word these differently.
    for (int code : {2, 3, 5, 32, 87, 183}) {
        const std::string text = plat::os_error_text(code);
        const std::string tail = " (os error " + std::to_string(code) + ")";
        ASSERT_GT(text.size(), tail.size()) << text;
        EXPECT_TRUE(text.ends_with(tail)) << text;
        const std::string message = text.substr(0, text.size() - tail.size());
        EXPECT_FALSE(message.empty()) << code;
        // FormatMessageW's line break is not part of the message.
        EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(message.back(), ' ') << text;
    }
}

TEST(OsErrorText, CodesWithoutASystemMessageGetOurOwnText) {
    // Wine has no text for WinHTTP's codes; Windows keeps them in winhttp.dll.
    for (int code : {12002, 12007, 12029, 12156, 12157, 12175}) {
        const std::string text = plat::os_error_text(code);
        EXPECT_TRUE(text.ends_with(" (os error " + std::to_string(code) + ")")) << text;
        EXPECT_GT(text.size(), std::string(" (os error 12002)").size() + 3) << text;
    }
    const std::string unknown = plat::os_error_text(0x2EEEEEE);
    EXPECT_TRUE(std::regex_match(unknown, std::regex(R"(.+ \(os error 49213166\))"))) << unknown;
}

TEST(CurrentExePath, IsThisTestProgram) {
    auto path = plat::current_exe_path();
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_TRUE(path->ends_with("\\test_os_win32.exe")) << *path;
    EXPECT_TRUE(std::filesystem::exists(to_wide(*path))) << *path;
}

TEST(DataHomeDir, IsTheRoamingApplicationDataFolder) {
    auto dir = plat::data_home_dir();
    ASSERT_TRUE(dir) << dir.error().message;
    // %APPDATA% names the same known folder for a normal logon.
    EXPECT_EQ(*dir, env_utf8(L"APPDATA"));
    EXPECT_TRUE(std::filesystem::is_directory(to_wide(*dir))) << *dir;
}

// One rule for every system path that becomes UTF-8 text: a lone surrogate
// refuses the path (U+FFFD in its place would name another folder).
TEST(SystemPaths, ALoneSurrogateRefusesThePathAndPairsAreKept) {
    struct Case {
        std::wstring path;
        std::optional<std::string> utf8;
    };
    const Case cases[] = {
        {L"C:\\Users\\me", "C:\\Users\\me"},
        {L"C:\\d\u00e9j\u00e0", "C:\\d\xc3\xa9j\xc3\xa0"},
        {std::wstring(L"C:\\") + wchar_t(0xD83D) + wchar_t(0xDE00), "C:\\\xf0\x9f\x98\x80"},
        {std::wstring(L"C:\\a") + wchar_t(0xD800) + L"b", std::nullopt},
        {std::wstring(L"C:\\a") + wchar_t(0xDC00), std::nullopt},
        {std::wstring(L"C:\\") + wchar_t(0xDE00) + wchar_t(0xD83D), std::nullopt},
        {L"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8 ? *c.utf8 : "refused");
        EXPECT_EQ(plat::win32::path_to_utf8(c.path), c.utf8);
    }
}

TEST(CreateDirectories, MakesEveryMissingParentWithEitherSeparator) {
    fenwo_test::TempDir temp("fenwo-os");
    struct Case {
        std::string path;
        const char* why;
    };
    const std::vector<Case> cases = {
        {temp.path() + "/a/b/c", "forward slashes"},
        {temp.path() + "\\d\\e", "backslashes"},
        {temp.path() + "/f\\g/h", "mixed"},
        {temp.path() + "/i/", "trailing separator"},
        {temp.path() + "/a/b/c", "already there"},
        {temp.path() + "/\xc3\xa9t\xc3\xa9/\xe6\x96\x87", "non-ASCII names"},
    };
    for (const auto& c : cases) {
        auto made = plat::create_directories(c.path);
        ASSERT_TRUE(made) << c.why << ": " << made.error().message;
        EXPECT_TRUE(std::filesystem::is_directory(to_wide(c.path))) << c.why;
    }
}

TEST(CreateDirectories, AFileInTheWayIsAnError) {
    fenwo_test::TempDir temp("fenwo-os");
    fenwo_test::write_file(temp.file("file"), "x");
    for (const std::string& path : {temp.file("file"), temp.file("file/below")}) {
        auto made = plat::create_directories(path);
        ASSERT_FALSE(made) << path;
        EXPECT_TRUE(std::regex_match(made.error().message, std::regex(R"(.+ \(os error \d+\))")))
            << made.error().message;
    }
}

TEST(SpawnThreadWithStack, RunsWithTheStackAndNameAsked) {
    constexpr std::size_t stack = 8 * 1024 * 1024;
    ULONG_PTR low = 0, high = 0;
    std::wstring name;
    DWORD thread_id = 0;
    auto thread = plat::spawn_thread_with_stack("app-context-gen", stack, [&] {
        ::GetCurrentThreadStackLimits(&low, &high);
        thread_id = ::GetCurrentThreadId();
        using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
        auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
        PWSTR text = nullptr;
        if (get && SUCCEEDED(get(::GetCurrentThread(), &text)) && text) {
            name = text;
            ::LocalFree(text);
        }
    });
    ASSERT_TRUE(thread) << thread.error().message;
    thread->join();
    EXPECT_NE(thread_id, ::GetCurrentThreadId());
    // The whole reservation is the thread's stack.
    EXPECT_EQ(high - low, stack);
    EXPECT_EQ(name, L"app-context-gen");
}

TEST(SpawnThreadWithStack, AnImpossibleStackIsTheSystemsError) {
    auto thread = plat::spawn_thread_with_stack("too-big", std::size_t(1) << 46, [] {});
    ASSERT_FALSE(thread);
    EXPECT_TRUE(std::regex_match(thread.error().message, std::regex(R"(.+ \(os error \d+\))")))
        << thread.error().message;
}

}  // namespace
