// The Windows forms of command_line_args, current_dir_utf8 and exit_process,
// seen from outside: a probe program started with a chosen command line and
// working folder reports what it got.
#include <plat/os.hpp>

#include "test_support.hpp"
#include "win32/wide.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using plat::win32::from_wide;
using plat::win32::to_wide;

struct ProbeRun {
    DWORD exit_code = 0;
    std::string out;
};

// Builds the probe's path from this test program's own path by keeping everything up to and
// including the last backslash and adding the probe's file name. With no backslash, find_last_of
// gives npos, npos + 1 wraps to 0, and only the bare file name is left.
std::wstring probe_path() {
    auto exe = plat::current_exe_path();
    EXPECT_TRUE(exe);
    std::wstring path = to_wide(*exe);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"fenwo-os-probe.exe";
}

// Starts the probe with exactly `command_line`, in `cwd` when given.
ProbeRun run_probe(const std::wstring& command_line, const std::optional<std::wstring>& cwd = std::nullopt) {
    // The pipe's handles are made inheritable so the child can be given the write end. The read
    // end is then marked not inheritable, so only the write end passes to the probe.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    EXPECT_TRUE(::CreatePipe(&read_end, &write_end, &inherit, 0));
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    // STARTF_USESTDHANDLES sends both stdout and stderr to the one write end, so `out` holds both
    // streams in the order they were written. No stdin handle is given.
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write_end;
    startup.hStdError = write_end;
    startup.hStdInput = nullptr;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command-line buffer, so it gets a mutable copy. Because
    // the program path is passed separately, the first token of `line` is only what the probe sees
    // as its own name. That token need not exist, which is why the tests use a made-up quoted
    // path.
    std::wstring line = command_line;
    std::wstring exe = probe_path();
    // A null folder makes the child start in this process's current folder.
    BOOL started = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                    cwd ? cwd->c_str() : nullptr, &startup, &process);
    ::CloseHandle(write_end);
    // If the probe cannot be started, the result has exit code 0 and empty output, and the failure
    // is recorded with ADD_FAILURE rather than stopping the test.
    ProbeRun run;
    if (!started) {
        ADD_FAILURE() << "cannot start the probe: " << plat::os_error_text(static_cast<int>(::GetLastError()));
        ::CloseHandle(read_end);
        return run;
    }
    // The parent's copy of write_end is closed before reading. That leaves the child as the only
    // writer, so ReadFile stops returning data once the probe exits. If the parent kept its copy,
    // this loop would wait forever.
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(read_end, buffer, sizeof buffer, &n, nullptr) && n > 0)
        run.out.append(buffer, n);
    ::CloseHandle(read_end);
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &run.exit_code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    return run;
}

// Turns each pair of hex digits into one byte; for example "6162" gives "ab". A trailing odd digit
// is ignored, and a pair that is not hex makes std::stoi throw.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// cwd stays empty when the probe printed "cwd none" or printed no cwd line at all.
struct Reported {
    std::optional<std::string> cwd;
    std::vector<std::string> args;
};

// Accepts only lines of the form "cwd <hex>", "cwd none" or "arg <hex>"; any other line, including
// a blank one, fails the test. A trailing '\r' is removed so that lines ending in CR LF also
// parse. If there is more than one cwd line, the later one wins.
Reported parse(const std::string& out) {
    Reported reported;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("cwd "))
            reported.cwd = line == "cwd none" ? std::nullopt : std::optional(unhex(line.substr(4)));
        else if (line.starts_with("arg "))
            reported.args.push_back(unhex(line.substr(4)));
        else
            ADD_FAILURE() << "unexpected line: " << line;
    }
    return reported;
}

// Each tail is added after the quoted program path and "args", so every expected list starts with
// those two words, unquoted. For example, the backslash case has a, three backslashes, a quote and
// b. That is 2n+1 backslashes with n = 1 before a quote, so it gives one backslash followed by a
// literal quote.
TEST(CommandLineArgs, SplitByTheSystemsRules) {
    struct Case {
        std::wstring tail;  // after "probe args"
        std::vector<std::string> expected;
        const char* why;
    };
    const std::vector<Case> cases = {
        {L"", {}, "no arguments"},
        {L" a  b\tc", {"a", "b", "c"}, "spaces and tabs separate"},
        {L" \"\"", {""}, "an empty argument"},
        {L" \"a b\" \"c\"d", {"a b", "cd"}, "quoted parts join"},
        {L" a\\\\\\\"b", {"a\\\"b"}, "backslashes before a quote"},
        {L" a\\\\b\\", {"a\\\\b\\"}, "backslashes elsewhere are kept"},
        {L" \"x|y\" |", {"x|y", "|"}, "bars are ordinary"},
        {L" \u00e9\u6587 \U0001F600", {"\xc3\xa9\xe6\x96\x87", "\xf0\x9f\x98\x80"}, "non-ASCII as UTF-8"},
        {L" \xD800z", {"\xef\xbf\xbdz"}, "a lone surrogate becomes U+FFFD"},
    };
    for (const auto& c : cases) {
        ProbeRun run = run_probe(L"\"C:\\some where\\probe name.exe\" args" + c.tail);
        // ASSERT_EQ ends the whole test at the first case whose probe exits non-zero, and prints
        // that case's reason and output.
        ASSERT_EQ(run.exit_code, 0u) << c.why << "\n" << run.out;
        Reported reported = parse(run.out);
        std::vector<std::string> expected = {"C:\\some where\\probe name.exe", "args"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(reported.args, expected) << c.why;
    }
}

// The folder name has non-ASCII characters. Forward slashes from the temp helper are turned into
// backslashes before the folder is passed to CreateProcessW. The probe's report must then equal
// that exact backslashed path in UTF-8.
TEST(CurrentDirUtf8, IsTheWorkingFolderAsUtf8) {
    fenwo_test::TempDir temp("fenwo-cwd");
    const std::string folder = temp.file("\xc3\xa9t\xc3\xa9 \xe6\x96\x87");
    ASSERT_TRUE(plat::create_directories(folder));
    std::wstring wide = to_wide(folder);
    for (auto& c : wide)
        if (c == L'/')
            c = L'\\';
    ProbeRun run = run_probe(L"probe args", wide);
    ASSERT_EQ(run.exit_code, 0u) << run.out;
    Reported reported = parse(run.out);
    ASSERT_TRUE(reported.cwd.has_value()) << run.out;
    EXPECT_EQ(*reported.cwd, from_wide(wide));
}

// The probe is told to write the text without flushing and then exit with the given code. The
// output must be exactly that text and the exit status must be the number. Each code is kept as a
// string so that it can go into the command line and also be parsed with stoul for the comparison.
TEST(ExitProcess, FlushesOutputAndEndsWithTheCodeWithoutDestructors) {
    for (const char* code : {"0", "101", "7"}) {
        ProbeRun run = run_probe(std::wstring(L"probe exit ") + to_wide(code) + L" unflushed-text");
        EXPECT_EQ(run.exit_code, static_cast<DWORD>(std::stoul(code)));
        EXPECT_EQ(run.out, "unflushed-text") << "code " << code;
    }
}

}  // namespace
