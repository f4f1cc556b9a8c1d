// Child processes and the default handler on Windows, with real processes: a
// stand-in powershell.exe sits beside this test program, where the lookup
// finds it before the system's own, and logs how it was started.
#include "win32/process_win32.hpp"
#include "test_os.hpp"
#include "win32/wide.hpp"

#include <plat/decode.hpp>
#include <plat/net.hpp>
#include <plat/os.hpp>
#include <plat/process.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using plat::ProcessCommand;
using plat::ProgramSearch;
using plat::win32::from_wide;
using plat::win32::to_wide;

std::wstring exe_folder() {
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L'\\'));
}

// A scratch folder, removed with what it holds.
class ScratchDir {
public:
    ScratchDir() {
        wchar_t base[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, base);
        m_path = std::wstring(base) + L"fenwo-proc-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                 std::to_wstring(s_count++);
        CreateDirectoryW(m_path.c_str(), nullptr);
    }
    ~ScratchDir() {
        for (const std::wstring& f : m_files)
            DeleteFileW(f.c_str());
        RemoveDirectoryW(m_path.c_str());
    }
    std::wstring file(const std::wstring& name) {
        m_files.push_back(m_path + L"\\" + name);
        return m_files.back();
    }
    const std::wstring& path() const { return m_path; }

private:
    static inline int s_count = 0;
    std::wstring m_path;
    std::vector<std::wstring> m_files;
};

// Sets an environment variable for one scope, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const std::wstring& value) : m_name(name) {
        wchar_t old[32768];
        const DWORD n = GetEnvironmentVariableW(name, old, 32768);
        m_had = n > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        m_old.assign(old, n);
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~ScopedEnv() { SetEnvironmentVariableW(m_name.c_str(), m_had ? m_old.c_str() : nullptr); }

private:
    std::wstring m_name;
    std::wstring m_old;
    bool m_had = false;
};

std::string read_file(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool file_exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// What the stand-in logged: its command line and its arguments.
struct StartRecord {
    std::string command_line;
    std::vector<std::string> argv;
};

StartRecord parse_log(const std::string& log) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = log.find('\0', start);
        parts.push_back(log.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    StartRecord record;
    if (parts.size() < 2)
        return record;
    record.command_line = parts[0];
    record.argv.assign(parts.begin() + 2, parts.end());
    return record;
}

using fenwo_test::os::hex;

class StandIn : public ::testing::Test {
protected:
    StandIn() : m_log_path(m_dir.file(L"log")), m_log(L"FENWO_PWSH_LOG", m_log_path) {}

    // What run_command does with the platform: the stream the exit code picks,
    // decoded by the byte-order-mark rule with the console fallback.
    struct Outcome {
        bool ok = false;
        std::string text;
        std::uint32_t exit_code = 0;
    };
    Outcome run(const std::string& text) {
        auto output = plat::run_process_capture(plat::powershell_command(text));
        EXPECT_TRUE(output) << output.error().message;
        if (!output)
            return {};
        const bool ok = output->status.success();
        return {ok,
                plat::decode_with_bom(ok ? output->stdout_bytes : output->stderr_bytes,
                                      plat::console_output_encoding()),
                output->status.exit_code()};
    }

    StartRecord logged() { return parse_log(read_file(m_log_path)); }

    ScratchDir m_dir;
    std::wstring m_log_path;
    ScopedEnv m_log;
};

TEST_F(StandIn, CommandTextReachesPowershellAsOneArgumentQuotedByTheWindowsRule) {
    struct Case {
        std::string text;
        std::string written;  // the command text as the command line carries it
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"Get-Date", R"(Get-Date)"},
        {"a b", R"("a b")"},
        {"a\tb", "\"a\tb\""},
        {R"(say "hi" now)", R"("say \"hi\" now")"},
        {R"(a"b)", R"(a\"b)"},                               // quote without blank: escaped, not enclosed
        {R"(a\"b)", R"(a\\\"b)"},                            // backslash before a quote doubled
        {R"(a\\"b c)", R"("a\\\\\"b c")"},
        {R"(a\b c)", R"("a\b c")"},                          // other backslashes as they are
        {R"(C:\dir\)", R"(C:\dir\)"},                        // not enclosed: trailing backslash kept single
        {R"(C:\my dir\)", R"("C:\my dir\\")"},               // enclosed: trailing backslash doubled
        {R"(x \\)", R"("x \\\\")"},
        {"%PATH% ^& | < > !x!", R"("%PATH% ^& | < > !x!")"},
        {"\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9", "\"\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9\""},
        {"'single' `tick`", R"("'single' `tick`")"},
    };
    for (const Case& c : cases) {
        const std::string expected_line = "\"powershell\" -Command " + c.written;
        EXPECT_EQ(from_wide(plat::win32::command_line_of(plat::powershell_command(c.text))), expected_line)
            << "text: " << c.text;
        DeleteFileW(m_log_path.c_str());
        Outcome outcome = run(c.text);
        EXPECT_TRUE(outcome.ok) << c.text;
        StartRecord record = logged();
        EXPECT_EQ(record.command_line, expected_line) << "the system got exactly this line";
        EXPECT_EQ(record.argv, (std::vector<std::string>{"powershell", "-Command", c.text}))
            << "the child split it back into the same text";
    }
}

TEST_F(StandIn, OutputDecodesByTheMarkWithGbkAsTheFallback) {
    struct Case {
        std::string bytes;
        std::string text;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"\xd6\xd0\xce\xc4\r\n", "\xe4\xb8\xad\xe6\x96\x87\r\n", "GBK without a mark"},
        {"\x81\x30\x81\x30", "\xc2\x80", "a four-byte gb18030 sequence"},
        {"\x80", "\xe2\x82\xac", "one byte: no mark looked for; 0x80 is the euro sign"},
        {"\xff", "\xef\xbf\xbd", "one byte that GBK does not know"},
        {"\xef\xbb\xbf\xe4\xb8\xad", "\xe4\xb8\xad", "UTF-8 with its mark, dropped"},
        {"\xe4\xb8\xad", "\xe6\xb6\x93\xef\xbf\xbd", "UTF-8 without a mark reads as GBK"},
        {"\xff\xfe\x2d\x4e", "\xe4\xb8\xad", "UTF-16LE with its mark, dropped"},
        {"\x2d\x4e", "-N", "UTF-16LE without a mark reads as GBK"},
        {"\xfe\xff\x4e\x2d", "\xe4\xb8\xad", "UTF-16BE with its mark, dropped"},
        {"\xff\xfe\x3d\xd8", "\xef\xbf\xbd", "a lone surrogate becomes U+FFFD"},
        {"  spaced  \n\n", "  spaced  \n\n", "nothing is trimmed"},
    };
    for (const Case& c : cases) {
        Outcome outcome = run("out:" + hex(c.bytes));
        EXPECT_TRUE(outcome.ok) << c.why;
        EXPECT_EQ(outcome.text, c.text) << c.why;
    }
}

TEST_F(StandIn, ExitCodeDecidesAndPicksTheStream) {
    struct Case {
        std::string command;
        bool ok;
        std::string text;
        std::uint32_t exit_code;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"exit:3", false, "", 3, "non-zero exit with nothing on stderr: the empty text"},
        {"out:6f7574 err:" + hex("went wrong\n") + " exit:1", false, "went wrong\n", 1, "failure carries stderr only"},
        {"out:6f7574 err:6e6f697365", true, "out", 0, "stderr is dropped on success"},
        {"err:fffe650072007200 exit:2", false, "err", 2, "stderr follows the same decoding rule"},
        {"exit:3221225477", false, "", 3221225477u, "an exception code keeps all 32 bits"},
    };
    for (const Case& c : cases) {
        Outcome outcome = run(c.command);
        EXPECT_EQ(outcome.ok, c.ok) << c.why;
        EXPECT_EQ(outcome.text, c.text) << c.why;
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.why;
    }
    auto output = plat::run_process_capture(plat::powershell_command("exit:3221225477"));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status.to_text(), "exit code: 3221225477");
}

TEST_F(StandIn, TenMebibytesOnBothStreamsAtOnce) {
    auto output = plat::run_process_capture(plat::powershell_command("flood:10485760"));
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout_bytes, std::vector<std::uint8_t>(10u << 20, 'o'));
    EXPECT_EQ(output->stderr_bytes, std::vector<std::uint8_t>(10u << 20, 'e'));
}

TEST_F(StandIn, WaitsForADescendantHoldingThePipes) {
    // The descendant writes only once the stand-in itself has ended.
    Outcome outcome = run("out:" + hex("early\n") + " late:" + hex("late\n"));
    EXPECT_TRUE(outcome.ok);
    EXPECT_EQ(outcome.text, "early\nlate\n");
}

// A manual-reset event a stand-in can open by name.
struct NamedEvent {
    explicit NamedEvent(const std::wstring& tag)
        : name(L"fenwo-" + tag + L"-" + std::to_wstring(GetCurrentProcessId())),
          handle(CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {}
    ~NamedEvent() { CloseHandle(handle); }
    bool wait() const { return WaitForSingleObject(handle, 30000) == WAIT_OBJECT_0; }
    std::string word(const char* verb) const { return std::string(verb) + ":" + from_wide(name); }
    std::wstring name;
    HANDLE handle;
};

// Seams on the pipe reads of run_process_capture: the read of standard output,
// on the calling thread, fails once the standard error reader stands just
// before its first read and the descendant holds the pipes; that reader is
// held there until the call has cancelled its read.
struct HeldReader {
    static inline std::atomic<DWORD> caller{0};
    static inline std::atomic<bool> held{false};
    static inline HANDLE at_read = nullptr;
    static inline HANDLE cancelled = nullptr;
    static inline HANDLE holder_ready = nullptr;
    static inline plat::win32::ReadFileFn real_read = nullptr;
    static inline plat::win32::CancelIoFn real_cancel = nullptr;

    static BOOL WINAPI read(HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
        if (GetCurrentThreadId() == caller.load()) {
            WaitForSingleObject(at_read, 30000);
            WaitForSingleObject(holder_ready, 30000);
            SetLastError(ERROR_NO_SYSTEM_RESOURCES);
            return FALSE;
        }
        if (!held.exchange(true)) {
            SetEvent(at_read);
            WaitForSingleObject(cancelled, 30000);
        }
        return real_read(pipe, buffer, size, got, overlapped);
    }
    static BOOL WINAPI cancel(HANDLE thread) {
        const BOOL found = real_cancel(thread);
        SetEvent(cancelled);
        return found;
    }

    HeldReader(HANDLE at, HANDLE done, HANDLE ready) {
        held = false;
        at_read = at;
        cancelled = done;
        holder_ready = ready;
        real_read = plat::win32::replace_pipe_read(&read);
        real_cancel = plat::win32::replace_cancel_io(&cancel);
    }
    ~HeldReader() {
        plat::win32::replace_pipe_read(real_read);
        plat::win32::replace_cancel_io(real_cancel);
    }
};

TEST_F(StandIn, FailedReadEndsTheCallWhileADescendantHoldsThePipes) {
    // Regression: the cancel of the standard error reader came while it was
    // between its check and its read, found nothing to cancel, and the call
    // then waited for as long as the descendant held the pipe.
    NamedEvent at_read(L"at-read");
    NamedEvent cancelled(L"cancelled");
    NamedEvent holder_ready(L"holder-ready");
    NamedEvent release(L"holder-release");
    NamedEvent answered(L"answered");
    HeldReader seams(at_read.handle, cancelled.handle, holder_ready.handle);
    std::optional<plat::Result<plat::ProcessOutput>> output;
    std::thread caller([&] {
        HeldReader::caller = GetCurrentThreadId();
        output = plat::run_process_capture(
            plat::powershell_command(release.word("hold-pipes") + " " + holder_ready.word("signal-event")));
        SetEvent(answered.handle);
    });
    const bool first = answered.wait();
    SetEvent(release.handle);
    caller.join();
    EXPECT_TRUE(first) << "the call waited for the descendant holding the pipe";
    ASSERT_TRUE(output && !*output);
    EXPECT_TRUE(output->error().message.ends_with("(os error " + std::to_string(ERROR_NO_SYSTEM_RESOURCES) + ")"))
        << output->error().message;
}

TEST_F(StandIn, ChildGetsOnlyItsOwnStreamsOfTheProgramsInheritableHandles) {
    // Regression: a child took every inheritable handle of the program, here
    // the write end of someone else's pipe, and held it for as long as it ran.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    NamedEvent started(L"started");
    NamedEvent release(L"release");
    std::thread child([&] {
        auto output = plat::run_process_capture(
            plat::powershell_command(started.word("signal-event") + " " + release.word("wait-event")));
        EXPECT_TRUE(output) << output.error().message;
    });
    ASSERT_TRUE(started.wait()) << "the child did not start";
    CloseHandle(write_end);
    // With no writer left the pipe is broken at once; a copy in the child
    // would keep it open.
    DWORD available = 0;
    const BOOL peeked = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
    const DWORD error = peeked ? 0 : GetLastError();
    SetEvent(release.handle);
    child.join();
    CloseHandle(read_end);
    EXPECT_FALSE(peeked);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

TEST_F(StandIn, ShortCommandAnswersWhileALongOneStartedBesideItRuns) {
    NamedEvent started(L"long-started");
    NamedEvent release(L"long-release");
    std::thread long_one([&] {
        auto output = plat::run_process_capture(
            plat::powershell_command(started.word("signal-event") + " " + release.word("wait-event")));
        EXPECT_TRUE(output) << output.error().message;
    });
    ASSERT_TRUE(started.wait()) << "the long command did not start";
    // Started on another thread while the long one runs; it must not wait for it.
    NamedEvent answered(L"short-answered");
    Outcome short_one;
    std::thread short_thread([&] {
        short_one = run("out:" + hex("short"));
        SetEvent(answered.handle);
    });
    const bool first = answered.wait();
    SetEvent(release.handle);
    short_thread.join();
    long_one.join();
    EXPECT_TRUE(first) << "the short command waited for the long one";
    EXPECT_TRUE(short_one.ok);
    EXPECT_EQ(short_one.text, "short");
}

TEST_F(StandIn, NulByteStartsNothing) {
    auto output = plat::run_process_capture(plat::powershell_command(std::string("out:41\0 x", 9)));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message, "nul byte found in provided data");
    EXPECT_FALSE(file_exists(m_log_path));
}

TEST_F(StandIn, PowershellIsLookedUpWithExeBesideThisProgramFirst) {
    auto found = plat::find_program("powershell", ProgramSearch::ExeDirThenPath);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(to_wide(found.value()), exe_folder() + L"\\powershell.exe");
}

// Folder order: the system folder and the Windows folder come before PATH,
// and PATH is searched in its own order, blanks and quotes handled.
TEST(FindProgram, SystemFoldersBeforePathThenPathInOrder) {
    ScratchDir first;
    ScratchDir second;
    const std::wstring standin = exe_folder() + L"\\powershell.exe";
    const std::wstring cmd_copy = first.file(L"cmd.exe");
    const std::wstring tool_first = first.file(L"fenwo-tool.exe");
    const std::wstring tool_second = second.file(L"fenwo-tool.exe");
    const std::wstring only_second = second.file(L"fenwo-only.exe");
    for (const auto& target : {cmd_copy, tool_first, tool_second, only_second})
        ASSERT_TRUE(CopyFileW(standin.c_str(), target.c_str(), FALSE));
    ScopedEnv path(L"PATH", L";\"" + first.path() + L"\";;" + second.path());

    wchar_t system_dir[MAX_PATH];
    GetSystemDirectoryW(system_dir, MAX_PATH);
    struct Case {
        const char* name;
        ProgramSearch search;
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        {"cmd", ProgramSearch::ExeDirThenPath, std::wstring(system_dir) + L"\\cmd.exe"},
        {"cmd", ProgramSearch::PathOnly, cmd_copy},
        {"fenwo-tool", ProgramSearch::ExeDirThenPath, tool_first},
        {"fenwo-tool.exe", ProgramSearch::ExeDirThenPath, tool_first},
        {"fenwo-only", ProgramSearch::PathOnly, only_second},
    };
    for (const Case& c : cases) {
        auto found = plat::find_program(c.name, c.search);
        ASSERT_TRUE(found) << c.name << ": " << found.error().message;
        EXPECT_EQ(CompareStringOrdinal(to_wide(found.value()).c_str(), -1, c.expected.c_str(), -1, TRUE), CSTR_EQUAL)
            << c.name << " found at " << found.value();
    }
}

TEST(FindProgram, MissingProgramIsNotFoundAndStartsNothing) {
    for (const char* name : {"fenwo-no-such-program", "fenwo-no-such-program.exe", ""}) {
        auto found = plat::find_program(name, ProgramSearch::ExeDirThenPath);
        ASSERT_FALSE(found) << name;
        EXPECT_EQ(found.error().message, "program not found");
        auto run = plat::run_process_capture(ProcessCommand(name));
        ASSERT_FALSE(run) << name;
        EXPECT_EQ(run.error().message, "program not found");
    }
}

// The system's own text, then " (os error N)"; Wine words it differently from
// Windows, so only the shape is compared.
void expect_system_error(const std::string& message, int code) {
    const std::string tail = " (os error " + std::to_string(code) + ")";
    ASSERT_GT(message.size(), tail.size()) << message;
    EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
    EXPECT_NE(message[0], ' ') << "a text precedes the code: " << message;
}

TEST(RunProcess, RefusedStartGivesTheSystemText) {
    // A path is used as given, so CreateProcessW itself is refused.
    const std::string missing = from_wide(exe_folder() + L"\\fenwo-no-such-tool.exe");
    auto capture = plat::run_process_capture(ProcessCommand(missing).arg("x"));
    ASSERT_FALSE(capture);
    expect_system_error(capture.error().message, ERROR_FILE_NOT_FOUND);
    auto silent = plat::run_process_silent(ProcessCommand(missing));
    ASSERT_FALSE(silent);
    expect_system_error(silent.error().message, ERROR_FILE_NOT_FOUND);
}

TEST_F(StandIn, SilentRunWaitsForTheExitCode) {
    auto status = plat::run_process_silent(plat::powershell_command("out:41 exit:7"));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->exit_code(), 7u);
    EXPECT_FALSE(status->success());
}

// What the shell call was asked to do, recorded instead of opening anything.
struct ShellCall {
    std::wstring verb;
    std::wstring file;
    bool has_parameters = false;
    bool has_directory = false;
    ULONG mask = 0;
};
std::vector<ShellCall> g_shell_calls;
DWORD g_shell_error = 0;

BOOL WINAPI record_shell_call(SHELLEXECUTEINFOW* info) {
    g_shell_calls.push_back({info->lpVerb ? info->lpVerb : L"", info->lpFile ? info->lpFile : L"",
                             info->lpParameters != nullptr, info->lpDirectory != nullptr, info->fMask});
    if (g_shell_error != 0) {
        SetLastError(g_shell_error);
        return FALSE;
    }
    return TRUE;
}

// Processes whose parent is this one, by name.
std::multiset<std::wstring> child_processes() {
    std::multiset<std::wstring> children;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == GetCurrentProcessId())
            children.insert(entry.szExeFile);
    // Wine starts its desktop process on a program's first use of the window
    // station; that is the system's doing, not a launcher.
    children.erase(L"explorer.exe");
    CloseHandle(snapshot);
    return children;
}

class DefaultHandler : public ::testing::Test {
protected:
    DefaultHandler() {
        g_shell_calls.clear();
        g_shell_error = 0;
        m_previous = plat::win32::replace_shell_execute(&record_shell_call);
    }
    ~DefaultHandler() override { plat::win32::replace_shell_execute(m_previous); }
    plat::win32::ShellExecuteFn m_previous = nullptr;
};

TEST_F(DefaultHandler, TextReachesTheShellOpenVerbUnchangedWithNoInterpreter) {
    const std::vector<std::string> urls = {
        "https://example.org/",
        "https://example.org/?a=1&b=2",
        "https://example.org/\"&calc.exe&\"",
        "https://example.org/%PATH%/%USERNAME%",
        "https://example.org/^&^|",
        "https://example.org/a b  c",
        "C:\\some folder\\file.txt",
        "",
        "https://example.org/\xe4\xb8\xad",
    };
    const auto children_before = child_processes();
    for (const std::string& url : urls) {
        g_shell_calls.clear();
        auto opened = plat::open_with_default_handler(url);
        ASSERT_TRUE(opened) << url << ": " << opened.error().message;
        ASSERT_EQ(g_shell_calls.size(), 1u) << url;
        const ShellCall& call = g_shell_calls.front();
        EXPECT_EQ(call.verb, L"open");
        EXPECT_EQ(call.file, to_wide(url)) << "handed over unchanged: " << url;
        EXPECT_FALSE(call.has_parameters) << "the text is the file and nothing else";
        EXPECT_FALSE(call.has_directory);
        EXPECT_TRUE(call.mask & SEE_MASK_NOASYNC) << "done before the worker thread goes on";
    }
    EXPECT_EQ(child_processes(), children_before) << "no command interpreter or other child was started";
}

TEST_F(DefaultHandler, NulByteStartsNothing) {
    auto opened = plat::open_with_default_handler(std::string("https://x/\0calc", 15));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "nul byte found in provided data");
    EXPECT_TRUE(g_shell_calls.empty());
}

TEST_F(DefaultHandler, RefusalGivesTheSystemText) {
    g_shell_error = ERROR_NO_ASSOCIATION;
    auto opened = plat::open_with_default_handler("fenwo-unknown-scheme:x");
    ASSERT_FALSE(opened);
    expect_system_error(opened.error().message, ERROR_NO_ASSOCIATION);
}

// Real calls to harmless targets: the stand-in, which logs how it was started
// and sets an event.
class DefaultHandlerReal : public ::testing::Test {
protected:
    DefaultHandlerReal()
        : m_event_name(L"fenwo-standin-" + std::to_wstring(GetCurrentProcessId())),
          m_event(CreateEventW(nullptr, FALSE, FALSE, m_event_name.c_str())),
          m_name(L"FENWO_STANDIN_EVENT", m_event_name),
          m_log_path(m_dir.file(L"log")),
          m_log(L"FENWO_PWSH_LOG", m_log_path) {}
    ~DefaultHandlerReal() override { CloseHandle(m_event); }

    bool target_ran() { return WaitForSingleObject(m_event, 30000) == WAIT_OBJECT_0; }

    ScratchDir m_dir;
    std::wstring m_event_name;
    HANDLE m_event;
    ScopedEnv m_name;
    std::wstring m_log_path;
    ScopedEnv m_log;
};

TEST_F(DefaultHandlerReal, ShellOpensAProgram) {
    auto opened = plat::open_with_default_handler(from_wide(exe_folder() + L"\\powershell.exe"));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(target_ran());
}

// A URL scheme of this user whose handler is the stand-in: the shell, not a
// command interpreter, builds its command line, so nothing in the URL is
// expanded or run.
TEST_F(DefaultHandlerReal, UrlReachesItsSchemeHandlerUnexpanded) {
    const std::wstring scheme = L"fenwo-test-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring key = scheme;
    const std::wstring command = L"\"" + exe_folder() + L"\\powershell.exe\" \"%1\"";
    HKEY root = nullptr;
    HKEY open = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(root, L"URL Protocol", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
    ASSERT_EQ(RegCreateKeyExW(root, L"shell\\open\\command", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &open, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(open, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                   static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(open);
    RegCloseKey(root);

    // No %NAME% here: Wine's shell expands it while it builds the handler's
    // command line from the registered template (measured); that the text
    // leaves this program unchanged is shown with the seam above.
    const std::string url = from_wide(scheme) + ":x?a=1&b=2^&c|d<e>f";
    auto opened = plat::open_with_default_handler(url);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(target_ran());
    const StartRecord record = parse_log(read_file(m_log_path));
    EXPECT_NE(record.command_line.find(url), std::string::npos) << record.command_line;
}

}  // namespace

namespace {

// A child started while a listener is open must not inherit it, or the port
// stays taken for as long as the child runs.
TEST(BindTcpListener, ChildStartedMeanwhileDoesNotHoldThePort) {
    const std::wstring event_name = L"fenwo-hold-" + std::to_wstring(GetCurrentProcessId());
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, event_name.c_str());
    ASSERT_NE(release, nullptr);
    ScopedEnv no_log(L"FENWO_PWSH_LOG", L"");

    auto listener = plat::bind_tcp_listener("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().message;
    const std::uint16_t port = listener->local_port().value();

    // The child says it runs, then waits until it is let go.
    const std::wstring ready_name = event_name + L"-ready";
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    ASSERT_NE(ready, nullptr);
    std::thread child([&] {
        auto status = plat::run_process_silent(plat::powershell_command(
            "signal-event:" + from_wide(ready_name) + " wait-event:" + from_wide(event_name)));
        EXPECT_TRUE(status) << status.error().message;
    });
    EXPECT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0) << "the child did not start";

    listener->close();
    auto again = plat::bind_tcp_listener("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(again) << "a child holds the closed listener's port: " << (again ? "" : again.error().message);

    SetEvent(release);
    child.join();
    CloseHandle(ready);
    CloseHandle(release);
}

}  // namespace
