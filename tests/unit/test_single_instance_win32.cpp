// The single-instance guard on Windows between real processes: the peer
// program (the guard as the program runs it, printing each hand-over) and
// this test, which plays the other side from the raw messages where the bytes
// themselves are checked. Everything is named from the bundle identifier, so
// the cases run one after another in this one executable.
#include "config/app_context.hpp"
#include "win32/wide.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using plat::win32::from_wide;
using plat::win32::to_wide;

// Generous: only reached when something is broken.
constexpr std::chrono::seconds deadline_span{20};

const std::string identifier(fenwo::config::bundle_identifier);
const std::wstring mutex_name = to_wide(identifier + "-sim");
const std::wstring class_name = to_wide(identifier + "-sic");
const std::wstring window_title = to_wide(identifier + "-siw");
const std::string fffd = "\xEF\xBF\xBD";

DWORD ms_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<DWORD>(left);
}

std::wstring exe_dir() {
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring peer_path() { return exe_dir() + L"\\fenwo-guard-peer.exe"; }

// One argument as the C runtime's command-line parser reads it back.
std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Lines of one pipe, read on a thread of their own. The thread is not
// waited for: a process the peer's start-up brings up (Wine's own services)
// may keep the pipe's other end open long after the peer has ended.
class LineReader {
public:
    explicit LineReader(HANDLE pipe) : m_shared(std::make_shared<Shared>()) {
        std::thread([shared = m_shared, pipe] { read_all(*shared, pipe); }).detach();
    }

    // The next line without its line end, or nothing at the deadline or the
    // end of the stream.
    std::optional<std::string> next(Clock::time_point deadline) {
        std::unique_lock lock(m_shared->mutex);
        m_shared->cv.wait_until(lock, deadline, [&] { return !m_shared->lines.empty() || m_shared->ended; });
        if (m_shared->lines.empty())
            return std::nullopt;
        std::string line = std::move(m_shared->lines.front());
        m_shared->lines.pop_front();
        return line;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::string> lines;
        bool ended = false;
    };

    static void read_all(Shared& shared, HANDLE pipe) {
        std::string pending;
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            pending.append(buffer, n);
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                std::lock_guard lock(shared.mutex);
                shared.lines.push_back(std::move(line));
                shared.cv.notify_all();
            }
        }
        CloseHandle(pipe);
        std::lock_guard lock(shared.mutex);
        shared.ended = true;
        shared.cv.notify_all();
    }

    std::shared_ptr<Shared> m_shared;
};

// A started copy of the peer program with its output and error streams.
class Peer {
public:
    // Starts the peer with `args` after the program name, in `cwd` when given.
    explicit Peer(const std::vector<std::wstring>& args = {}, const std::wstring& cwd = L"") {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE out_read, out_write, err_read, err_write;
        if (!CreatePipe(&out_read, &out_write, &inherit, 0) || !CreatePipe(&err_read, &err_write, &inherit, 0))
            throw std::runtime_error("CreatePipe failed");
        SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);

        m_command_line = quote_argument(peer_path());
        for (const auto& arg : args)
            m_command_line += L" " + quote_argument(arg);
        std::wstring line = m_command_line;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out_write;
        startup.hStdError = err_write;
        PROCESS_INFORMATION info{};
        BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                      cwd.empty() ? nullptr : cwd.c_str(), &startup, &info);
        DWORD error = GetLastError();
        CloseHandle(out_write);
        CloseHandle(err_write);
        m_out = std::make_unique<LineReader>(out_read);
        m_err = std::make_unique<LineReader>(err_read);
        if (!started)
            throw std::runtime_error("cannot start the peer: error " + std::to_string(error));
        CloseHandle(info.hThread);
        m_process = info.hProcess;
        m_thread_id = info.dwThreadId;
    }

    ~Peer() {
        if (!exit_code(Clock::now())) {
            TerminateProcess(m_process, 99);
            WaitForSingleObject(m_process, INFINITE);
        }
        CloseHandle(m_process);
    }

    // The line the peer writes once its event loop is about to serve
    // messages: "role first", "role ordinary", ...
    std::optional<std::string> role() { return m_err->next(Clock::now() + deadline_span); }
    // The line it writes at the exit notification, after the guard's exit
    // step: "exit window-gone mutex-free" when that step left nothing.
    std::optional<std::string> exit_report() { return m_err->next(Clock::now() + deadline_span); }
    // The next hand-over line it printed.
    std::optional<std::string> next_line() { return m_out->next(Clock::now() + deadline_span); }
    std::optional<std::string> next_line(Clock::time_point deadline) { return m_out->next(deadline); }

    std::optional<DWORD> exit_code(Clock::time_point deadline) {
        if (WaitForSingleObject(m_process, ms_left(deadline)) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(m_process, &code);
        return code;
    }
    std::optional<DWORD> exit_code() { return exit_code(Clock::now() + deadline_span); }

    // Closes its stand-in main window, as a user closing the program's last
    // window would; the hand-over window is left to the exit step.
    void close() {
        EnumThreadWindows(
            m_thread_id,
            [](HWND window, LPARAM) -> BOOL {
                wchar_t name[64] = {};
                GetClassNameW(window, name, 64);
                if (std::wstring_view(name) == L"fenwo-guard-peer")
                    PostMessageW(window, WM_CLOSE, 0, 0);
                return TRUE;
            },
            0);
    }

    void kill() {
        TerminateProcess(m_process, 9);
        WaitForSingleObject(m_process, INFINITE);
    }

    DWORD process_id() const { return GetProcessId(m_process); }

private:
    std::wstring m_command_line;
    HANDLE m_process = nullptr;
    DWORD m_thread_id = 0;
    std::unique_ptr<LineReader> m_out;
    std::unique_ptr<LineReader> m_err;
};

HWND find_hand_over_window() { return FindWindowW(class_name.c_str(), window_title.c_str()); }

// Sends WM_COPYDATA as any later copy would; the window procedure's answer.
std::optional<LRESULT> send_copy_data(ULONG_PTR tag, const std::string& bytes, bool null_data = false) {
    HWND target = find_hand_over_window();
    if (!target)
        return std::nullopt;
    std::string copy = bytes;
    COPYDATASTRUCT data{};
    data.dwData = tag;
    data.cbData = static_cast<DWORD>(copy.size());
    data.lpData = null_data ? nullptr : copy.data();
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                             ms_left(Clock::now() + deadline_span), &answer))
        return std::nullopt;
    return static_cast<LRESULT>(answer);
}

struct Printed {
    std::string cwd;
    std::vector<std::string> args;
    bool operator==(const Printed&) const = default;
};

void PrintTo(const Printed& p, std::ostream* os) {
    *os << "cwd=\"" << p.cwd << "\" args=[";
    for (const auto& a : p.args)
        *os << "\"" << a << "\" ";
    *os << "]";
}

std::optional<Printed> read_printed(const std::optional<std::string>& line) {
    if (!line)
        return std::nullopt;
    auto json = nlohmann::json::parse(*line, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    return Printed{json.at("cwd").get<std::string>(), json.at("args").get<std::vector<std::string>>()};
}

// A named mutex held by this test, as a running copy would hold it.
class HeldMutex {
public:
    HeldMutex() : m_handle(CreateMutexW(nullptr, TRUE, mutex_name.c_str())), m_error(GetLastError()) {}
    ~HeldMutex() {
        if (m_handle) {
            ReleaseMutex(m_handle);
            CloseHandle(m_handle);
        }
    }
    bool created_new() const { return m_handle && m_error != ERROR_ALREADY_EXISTS; }

private:
    HANDLE m_handle;
    DWORD m_error;
};

class GuardProcesses : public testing::Test {
protected:
    void SetUp() override {
        // A copy left over from an earlier case would change every answer.
        HeldMutex probe;
        ASSERT_TRUE(probe.created_new()) << "a copy of the program is already running";
    }
};

// ---- the reading rule, through a running peer ----

struct ReadCase {
    const char* name;
    std::string bytes;  // exactly the cbData bytes
    Printed expected;
    bool null_data = false;
};

TEST_F(GuardProcesses, FirstCopyReadsEachTextAsTheReadingRuleSays) {
    const ReadCase cases[] = {
        {"folder and arguments", "C:\\work|C:\\app.exe|a b|\0"s, {"C:\\work", {"C:\\app.exe", "a b", ""}}},
        {"no bar", "C:\\only\0"s, {"C:\\only", {}}},
        {"empty text", "\0"s, {"", {}}},
        {"final bar", "C:\\w|a|\0"s, {"C:\\w", {"a", ""}}},
        {"bar alone", "|\0"s, {"", {""}}},
        {"bar inside an argument splits it", "C:\\w|x|y\0"s, {"C:\\w", {"x", "y"}}},
        {"malformed UTF-8", "C:\\\xFF|\xE2\x82|ok\xC3\0"s, {"C:\\" + fffd, {fffd, "ok" + fffd}}},
        {"UTF-8 kept", "C:\\d\xC3\xA9|\xE6\x97\xA5\0"s, {"C:\\d\xC3\xA9", {"\xE6\x97\xA5"}}},
        {"stops at the first NUL", "a|b\0c|d\0"s, {"a", {"b"}}},
        // A sender that leaves the NUL out is read to the end of its bytes,
        // never past them.
        {"no NUL within cbData", "a|b"s, {"a", {"b"}}},
        {"no data at all", ""s, {"", {}}, true},
    };
    Peer peer;
    ASSERT_EQ(peer.role(), "role first");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send_copy_data(1542, c.bytes, c.null_data), 1);
        EXPECT_EQ(read_printed(peer.next_line()), c.expected);
    }
    peer.close();
    EXPECT_EQ(peer.exit_code(), 0u);
}

TEST_F(GuardProcesses, OtherTagIsAnsweredOneAndIgnored) {
    Peer peer;
    ASSERT_EQ(peer.role(), "role first");
    for (ULONG_PTR tag : {ULONG_PTR{0}, ULONG_PTR{1541}, ULONG_PTR{1543}, ULONG_PTR{0x10000 + 1542}}) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(send_copy_data(tag, "C:\\ignored|x\0"s), 1);
    }
    // Handled in order on one thread: had any of the above been taken, its
    // line would come first.
    EXPECT_EQ(send_copy_data(1542, "C:\\marker|m\0"s), 1);
    EXPECT_EQ(read_printed(peer.next_line()), (Printed{"C:\\marker", {"m"}}));
    EXPECT_EQ(FindWindowW(class_name.c_str(), window_title.c_str()), find_hand_over_window());
    peer.close();
    EXPECT_EQ(peer.exit_code(), 0u);
}

// ---- the later copy's message, checked byte for byte ----

struct Received {
    ULONG_PTR tag = 0;
    DWORD size = 0;
    std::string bytes;
    WPARAM wparam = 0;
};

// A running copy written from the message's description alone: the mutex and
// a hidden window with the class and title, recording every WM_COPYDATA.
class RecordingFirstCopy {
public:
    RecordingFirstCopy() {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &proc;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = class_name.c_str();
        RegisterClassExW(&window_class);
        m_window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT,
                                   class_name.c_str(), window_title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                                   window_class.hInstance, this);
        SetWindowLongPtrW(m_window, GWL_STYLE, static_cast<LONG_PTR>(WS_POPUP | WS_VISIBLE));
    }
    ~RecordingFirstCopy() {
        DestroyWindow(m_window);
        UnregisterClassW(class_name.c_str(), GetModuleHandleW(nullptr));
    }
    bool ready() const { return m_mutex.created_new() && m_window != nullptr; }

    // Serves this thread's messages until `process` ends or the deadline.
    void serve_until_exit(HANDLE process, Clock::time_point deadline) {
        for (;;) {
            DWORD woke = MsgWaitForMultipleObjects(1, &process, FALSE, ms_left(deadline), QS_ALLINPUT);
            if (woke != WAIT_OBJECT_0 + 1)
                return;
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&message);
        }
    }

    std::vector<Received> received;

private:
    static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_CREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
            return 0;
        }
        if (message == WM_COPYDATA) {
            auto* self = reinterpret_cast<RecordingFirstCopy*>(GetWindowLongPtrW(window, GWLP_USERDATA));
            auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            self->received.push_back(
                {data->dwData, data->cbData, std::string(static_cast<const char*>(data->lpData), data->cbData),
                 wparam});
            return 1;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    HeldMutex m_mutex;
    HWND m_window = nullptr;
};

// What a process started with `args` finds as its own arguments: the
// program name as written on the command line, then the rest.
std::vector<std::string> as_started(const std::vector<std::wstring>& args) {
    std::vector<std::string> out{from_wide(peer_path())};
    for (const auto& arg : args)
        out.push_back(from_wide(arg));
    return out;
}

struct Folder {
    Folder() {
        path = std::filesystem::temp_directory_path() / (L"guard \u00e9t\u00e9 " + std::to_wstring(GetCurrentProcessId()));
        std::filesystem::create_directories(path);
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string utf8() const { return from_wide(path.wstring()); }
    std::filesystem::path path;
};

TEST_F(GuardProcesses, LaterCopySendsTheExactMessageAndEndsZero) {
    Folder folder;
    const std::vector<std::wstring> args = {L"a b", L"x|y", L"", L"\u65e5\u672c", L"C:\\trail\\", L"say \"hi\""};
    RecordingFirstCopy first;
    ASSERT_TRUE(first.ready());

    Peer later(args, folder.path.wstring());
    auto deadline = Clock::now() + deadline_span;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, later.process_id());
    ASSERT_NE(process, nullptr);
    first.serve_until_exit(process, deadline);
    CloseHandle(process);
    EXPECT_EQ(later.exit_code(), 0u);

    std::string expected = folder.utf8() + "|";
    auto started = as_started(args);
    for (std::size_t i = 0; i < started.size(); ++i)
        expected += (i > 0 ? "|" : "") + started[i];
    expected += '\0';
    ASSERT_EQ(first.received.size(), 1u);
    EXPECT_EQ(first.received[0].tag, 1542u);
    EXPECT_EQ(first.received[0].size, expected.size()) << "cbData counts the text and its NUL";
    EXPECT_EQ(first.received[0].bytes, expected);
    EXPECT_EQ(first.received[0].wparam, 0u);
}

TEST_F(GuardProcesses, LaterCopyHandsOverToTheRunningPeerAndEndsZero) {
    Folder folder;
    const std::vector<std::wstring> args = {L"--open", L"fenwo://game?a=1&b=2", L"two words"};
    Peer first;
    ASSERT_EQ(first.role(), "role first");

    Peer later(args, folder.path.wstring());
    EXPECT_EQ(later.exit_code(), 0u);
    EXPECT_EQ(read_printed(first.next_line()), (Printed{folder.utf8(), as_started(args)}));

    first.close();
    EXPECT_EQ(first.exit_code(), 0u);
}

// ---- what is left behind ----

TEST_F(GuardProcesses, OrderlyExitReleasesTheMutexAndTheWindow) {
    {
        Peer first;
        ASSERT_EQ(first.role(), "role first");
        ASSERT_NE(find_hand_over_window(), nullptr);
        first.close();
        ASSERT_EQ(first.exit_code(), 0u);
        // Seen from inside, before the process ended.
        EXPECT_EQ(first.exit_report(), "exit window-gone mutex-free");
    }
    EXPECT_EQ(find_hand_over_window(), nullptr);
    HeldMutex next;
    EXPECT_TRUE(next.created_new());
}

// Another program knows only the hand-over window's names: closing that
// window, posted or sent, ends the peer as closing its main window does.
TEST_F(GuardProcesses, WmCloseToTheHandOverWindowEndsThePeer) {
    for (bool posted : {true, false}) {
        {
            Peer first;
            ASSERT_EQ(first.role(), "role first");
            HWND window = find_hand_over_window();
            ASSERT_NE(window, nullptr);
            if (posted)
                PostMessageW(window, WM_CLOSE, 0, 0);
            else
                SendMessageW(window, WM_CLOSE, 0, 0);
            ASSERT_EQ(first.exit_code(), 0u) << (posted ? "posted" : "sent");
            EXPECT_EQ(first.exit_report(), "exit window-gone mutex-free");
        }
        HeldMutex next;
        EXPECT_TRUE(next.created_new());
    }
}

TEST_F(GuardProcesses, FirstCopyKilledHardLeavesNoMutexForTheNextLaunch) {
    {
        Peer first;
        ASSERT_EQ(first.role(), "role first");
        first.kill();
    }
    Peer next;
    EXPECT_EQ(next.role(), "role first");
    EXPECT_NE(find_hand_over_window(), nullptr);
    next.close();
    EXPECT_EQ(next.exit_code(), 0u);
}

TEST_F(GuardProcesses, MutexWithoutHandOverWindowGivesAnOrdinaryCopy) {
    auto held = std::make_unique<HeldMutex>();
    ASSERT_TRUE(held->created_new());
    Peer copy({L"--arg"});
    EXPECT_EQ(copy.role(), "role ordinary");
    // It runs on, without a hand-over window of its own.
    EXPECT_EQ(find_hand_over_window(), nullptr);
    held.reset();
    // It kept no handle either: with this test's handle gone the mutex is
    // gone, and the next launch is a first copy.
    {
        HeldMutex probe;
        EXPECT_TRUE(probe.created_new()) << "the ordinary copy keeps the mutex alive";
    }
    copy.close();
    EXPECT_EQ(copy.exit_code(), 0u);
}

}  // namespace
