// Child processes on Windows: CreateProcessW with CREATE_NO_WINDOW, the two
// output pipes read on two threads while the child runs; the default handler
// through the shell's own open verb.
#include "process_common.hpp"
#include "win32/process_win32.hpp"
#include "win32/system_text.hpp"
#include "win32/wide.hpp"

#include <plat/os.hpp>

#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace plat {
namespace {

using process_detail::holds_nul;
using process_detail::k_not_found_text;
using process_detail::k_nul_text;

// Owns a kernel handle; closes it once.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : m_handle(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    Handle(Handle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return m_handle; }
    void reset() {
        if (m_handle)
            CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HANDLE m_handle = nullptr;
};

// A text of the system, empty when it cannot be read.
template <typename Fill>
std::wstring system_text_or_empty(Fill fill) {
    auto text = win32::read_system_text(fill);
    return text ? std::move(*text) : std::wstring();
}

std::wstring module_path() {
    return system_text_or_empty([](wchar_t* b, DWORD n) { return GetModuleFileNameW(nullptr, b, n); });
}

std::wstring folder_of(const std::wstring& path) {
    const std::size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring join(std::wstring dir, const std::wstring& name) {
    if (!dir.empty() && dir.back() != L'\\' && dir.back() != L'/')
        dir += L'\\';
    return dir + name;
}

// The folders a bare name is looked for in, in order.
std::vector<std::wstring> search_folders(ProgramSearch search) {
    std::vector<std::wstring> dirs;
    if (search == ProgramSearch::ExeDirThenPath) {
        dirs.push_back(folder_of(module_path()));
        dirs.push_back(system_text_or_empty([](wchar_t* b, DWORD n) { return GetSystemDirectoryW(b, n); }));
        dirs.push_back(system_text_or_empty([](wchar_t* b, DWORD n) { return GetWindowsDirectoryW(b, n); }));
    }
    const std::wstring path =
        system_text_or_empty([](wchar_t* b, DWORD n) { return GetEnvironmentVariableW(L"PATH", b, n); });
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos)
            end = path.size();
        std::wstring dir = path.substr(start, end - start);
        // A folder may be written in quotes when it holds a ';'.
        dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
        dirs.push_back(std::move(dir));
        start = end + 1;
    }
    // Empty entries would mean the current folder; they are skipped so that a
    // stray file in the working folder is never run by accident.
    dirs.erase(std::remove_if(dirs.begin(), dirs.end(), [](const std::wstring& d) { return d.empty(); }), dirs.end());
    return dirs;
}

Result<std::wstring> find_program_wide(std::string_view name, ProgramSearch search) {
    if (name.empty() || name.find('\0') != std::string_view::npos)
        return make_error(k_not_found_text);
    std::wstring wide = win32::to_wide(name);
    if (wide.find_first_of(L"\\/") != std::wstring::npos)
        return wide;
    if (wide.find(L'.') == std::wstring::npos)
        wide += L".exe";
    for (const std::wstring& dir : search_folders(search)) {
        std::wstring candidate = join(dir, wide);
        if (is_file(candidate))
            return candidate;
    }
    return make_error(k_not_found_text);
}

// A copy of `h` that a child can inherit, or none when there is nothing to copy.
Handle inheritable_copy(HANDLE h) {
    HANDLE copy = nullptr;
    if (h && h != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return Handle(copy);
    return Handle();
}

// Every start of a child in the program, and the shell's open, takes this
// lock. Our pipe ends are inheritable only while it is held, so a child that
// another thread starts (with inheritance, or the shell's) cannot take copies
// and hold a run_command's pipes open. The handle list alone would not do:
// it limits what our child gets, not what another start takes.
std::mutex g_start_lock;

struct StdHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

// The attribute list that hands a child exactly `handles` and nothing else
// the program holds inheritable.
class HandleListAttribute {
public:
    explicit HandleListAttribute(std::vector<HANDLE> handles) : m_handles(std::move(handles)) {}
    ~HandleListAttribute() {
        if (m_list)
            DeleteProcThreadAttributeList(m_list);
    }
    HandleListAttribute(const HandleListAttribute&) = delete;
    HandleListAttribute& operator=(const HandleListAttribute&) = delete;

    // 0 or the system's error.
    DWORD build() {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        m_storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size))
            return GetLastError();
        m_list = list;
        if (!UpdateProcThreadAttribute(m_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, m_handles.data(),
                                       m_handles.size() * sizeof(HANDLE), nullptr, nullptr))
            return GetLastError();
        return 0;
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return m_list; }

private:
    std::vector<HANDLE> m_handles;
    std::vector<unsigned char> m_storage;
    LPPROC_THREAD_ATTRIBUTE_LIST m_list = nullptr;
};

Result<Handle> start_process(const std::wstring& application, const ProcessCommand& command, StdHandles handles) {
    std::wstring line = win32::command_line_of(command);
    PROCESS_INFORMATION info{};
    DWORD error = 0;
    {
        std::lock_guard lock(g_start_lock);
        Handle input = inheritable_copy(handles.input);
        Handle output = inheritable_copy(handles.output);
        Handle err = inheritable_copy(handles.error);
        std::vector<HANDLE> list;
        for (HANDLE h : {input.get(), output.get(), err.get()})
            if (h)
                list.push_back(h);
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = input.get();
        startup.StartupInfo.hStdOutput = output.get();
        startup.StartupInfo.hStdError = err.get();
        HandleListAttribute attribute(list);
        // An empty list is refused; with nothing to hand over, nothing is inherited.
        const bool inherit = !list.empty();
        if (inherit)
            error = attribute.build();
        startup.lpAttributeList = attribute.get();
        if (error == 0 && !CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                          nullptr, nullptr, &startup.StartupInfo, &info))
            error = GetLastError();
    }
    if (error != 0)
        return os_error(static_cast<int>(error));
    CloseHandle(info.hThread);
    return Handle(info.hProcess);
}

Result<std::wstring> resolve(const ProcessCommand& command) {
    if (holds_nul(command))
        return make_error(k_nul_text);
    return find_program_wide(command.program(), command.search());
}

Result<ExitStatus> wait_for(const Handle& process) {
    if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED)
        return os_error(static_cast<int>(GetLastError()));
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code))
        return os_error(static_cast<int>(GetLastError()));
    ExitStatus status;
    status.kind = ExitStatus::Kind::Exited;
    status.value = static_cast<int>(code);
    return status;
}

struct Pipe {
    Handle read_end;
    Handle write_end;
};

Result<Pipe> make_pipe() {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    // Neither end is inheritable; the child gets a copy of the write end.
    if (!CreatePipe(&read_end, &write_end, nullptr, 1 << 16))
        return os_error(static_cast<int>(GetLastError()));
    return Pipe{Handle(read_end), Handle(write_end)};
}

std::atomic<win32::ReadFileFn> g_read_file{&::ReadFile};
std::atomic<win32::CancelIoFn> g_cancel_io{&::CancelSynchronousIo};

// Reads a pipe to its end: until every writer has closed it, or until
// stopped from another thread.
struct PipeReader {
    HANDLE pipe = nullptr;
    std::vector<std::uint8_t> bytes;
    DWORD error = 0;
    std::atomic<bool> stopped{false};

    void run() {
        std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[1 << 16]);
        while (!stopped.load()) {
            DWORD got = 0;
            if (!g_read_file.load()(pipe, buffer.get(), 1 << 16, &got, nullptr)) {
                const DWORD e = GetLastError();
                if (e != ERROR_BROKEN_PIPE && e != ERROR_OPERATION_ABORTED)
                    error = e;
                return;
            }
            bytes.insert(bytes.end(), buffer.get(), buffer.get() + got);
        }
    }

    // Ends `thread`, which runs this reader, even while a descendant of the
    // child keeps the pipe open. A cancel finds nothing to cancel when the
    // thread is between reads, so it is repeated until the thread has left;
    // the flag stops it before its next read.
    void stop(HANDLE thread) {
        stopped = true;
        do
            g_cancel_io.load()(thread);
        while (WaitForSingleObject(thread, 20) == WAIT_TIMEOUT);
    }
    static DWORD WINAPI thread_main(void* self) {
        static_cast<PipeReader*>(self)->run();
        return 0;
    }
};

HANDLE null_device() {
    return CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

std::atomic<win32::ShellExecuteFn> g_shell_execute{&ShellExecuteExW};

}  // namespace

namespace win32 {

void append_quoted_arg(std::wstring& line, std::wstring_view arg) {
    const bool quote = arg.empty() || arg.find_first_of(L" \t") != std::wstring_view::npos;
    if (quote)
        line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            line.append(backslashes + 1, L'\\');  // doubles the run and escapes the quote
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        line += c;
    }
    if (quote) {
        line.append(backslashes, L'\\');  // the closing quote must stay a quote
        line += L'"';
    }
}

std::wstring command_line_of(const ProcessCommand& command) {
    std::wstring line = L"\"" + to_wide(command.program()) + L"\"";
    for (const std::string& arg : command.args()) {
        line += L' ';
        append_quoted_arg(line, to_wide(arg));
    }
    return line;
}

ShellExecuteFn replace_shell_execute(ShellExecuteFn fn) { return g_shell_execute.exchange(fn); }

ReadFileFn replace_pipe_read(ReadFileFn fn) { return g_read_file.exchange(fn); }

CancelIoFn replace_cancel_io(CancelIoFn fn) { return g_cancel_io.exchange(fn); }

}  // namespace win32

std::string ExitStatus::to_text() const { return "exit code: " + std::to_string(exit_code()); }

Result<std::string> find_program(std::string_view name, ProgramSearch search) {
    std::wstring found = PLAT_TRY(find_program_wide(name, search));
    return win32::from_wide(found);
}

Result<ProcessOutput> run_process_capture(const ProcessCommand& command) {
    const std::wstring application = PLAT_TRY(resolve(command));
    Pipe out = PLAT_TRY(make_pipe());
    Pipe err = PLAT_TRY(make_pipe());

    // Standard error is read on a thread of its own, standard output here.
    PipeReader err_reader;
    err_reader.pipe = err.read_end.get();
    Handle err_thread(CreateThread(nullptr, 64 * 1024, &PipeReader::thread_main, &err_reader,
                                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!err_thread.get())
        return os_error(static_cast<int>(GetLastError()));

    StdHandles handles{GetStdHandle(STD_INPUT_HANDLE), out.write_end.get(), err.write_end.get()};
    Result<Handle> process = start_process(application, command, handles);
    // Only the child (and whatever it starts) may hold the write ends now, so
    // a broken pipe means every writer is gone. On a failed start this also
    // ends the reader thread.
    out.write_end.reset();
    err.write_end.reset();

    PipeReader out_reader;
    out_reader.pipe = out.read_end.get();
    if (process)
        out_reader.run();
    if (out_reader.error != 0)
        err_reader.stop(err_thread.get());  // a failed read ends the call; do not wait for the other stream
    else
        WaitForSingleObject(err_thread.get(), INFINITE);
    if (!process)
        return std::move(process).error();
    if (out_reader.error != 0)
        return os_error(static_cast<int>(out_reader.error));
    if (err_reader.error != 0)
        return os_error(static_cast<int>(err_reader.error));

    ProcessOutput output;
    output.status = PLAT_TRY(wait_for(process.value()));
    output.stdout_bytes = std::move(out_reader.bytes);
    output.stderr_bytes = std::move(err_reader.bytes);
    return output;
}

Result<ExitStatus> run_process_silent(const ProcessCommand& command) {
    const std::wstring application = PLAT_TRY(resolve(command));
    Handle null(null_device());
    if (!null.get())
        return os_error(static_cast<int>(GetLastError()));
    Handle process = PLAT_TRY(start_process(application, command, {null.get(), null.get(), null.get()}));
    return wait_for(process);
}

Result<void> open_with_default_handler(std::string_view target) {
    if (target.find('\0') != std::string_view::npos)
        return make_error(k_nul_text);
    const std::wstring file = win32::to_wide(target);
    // The shell wants COM on the calling thread; a thread that already has it
    // in another mode works as it is.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    // The text goes to the shell's open verb as the file and nothing else: no
    // command interpreter parses it. NOASYNC: this thread may end right after;
    // NO_UI: a failure comes back here instead of as a dialog nobody awaits.
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = file.c_str();
    info.nShow = SW_SHOWNORMAL;
    BOOL opened = FALSE;
    DWORD error = 0;
    {
        // The shell starts its child with whatever is inheritable at that
        // moment; not while a run_command's pipe ends are.
        std::lock_guard lock(g_start_lock);
        opened = g_shell_execute.load()(&info);
        error = opened ? 0 : GetLastError();
    }
    if (SUCCEEDED(com))
        CoUninitialize();
    if (opened)
        return {};
    if (error == 0)
        return make_error("the system could not open the target");
    return os_error(static_cast<int>(error));
}

ProcessCommand powershell_command(std::string_view text) {
    ProcessCommand command("powershell", ProgramSearch::ExeDirThenPath);
    command.arg("-Command").arg(std::string(text));
    return command;
}

// Console programs without a mark write the system's legacy code page; GBK
// (read with the gb18030 decoder) is the one the program is made for.
Encoding console_output_encoding() { return Encoding::Gbk; }

}  // namespace plat
