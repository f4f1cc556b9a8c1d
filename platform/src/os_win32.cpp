/*
 * Windows forms of the OS services: error text, the running program's path, the roaming data
 * folder, folder creation, process exit and named threads. Error text is looked up in the system's
 * messages first, then in winhttp.dll's if that module is already loaded, then in a built-in
 * table. This way, codes that neither source knows still read sensibly. As on POSIX, a Thread owns
 * a heap State that the new thread reads through thread_entry, and join waits on the thread's
 * handle before closing it and freeing that State.
 */
#include <plat/os.hpp>

#include "win32/path_prefix.hpp"
#include "win32/system_text.hpp"
#include "win32/wide.hpp"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#include <process.h>

#include <cstdio>
#include <memory>

namespace plat {

namespace {

// Texts for codes the system has no message for (Wine has none for the
// WinHTTP range, and Windows keeps those in winhttp.dll).
struct OwnText {
    DWORD code;
    const char* text;
};
// message_of searches this table in order, and only after both system sources came back empty.
constexpr OwnText own_texts[] = {
    {12001, "No more handles could be generated at this time."},
    {12002, "The operation timed out."},
    {12004, "An internal error occurred."},
    {12005, "The URL is invalid."},
    {12006, "The URL scheme could not be recognized, or is not supported."},
    {12007, "The server name cannot be resolved."},
    {12009, "The option value is invalid."},
    {12012, "The HTTP functions are shut down in this process."},
    {12015, "The login attempt failed."},
    {12017, "The operation was canceled."},
    {12018, "The handle supplied is not of the correct type."},
    {12019, "The handle is in the wrong state for the requested operation."},
    {12029, "A connection with the server could not be established."},
    {12030, "The connection with the server was terminated abnormally."},
    {12032, "The request must be sent again."},
    {12037, "The server certificate has expired."},
    {12038, "The server certificate name is invalid."},
    {12044, "The server requests client authentication."},
    {12045, "The server certificate was issued by an untrusted authority."},
    {12150, "The requested header could not be located."},
    {12152, "The server response could not be parsed."},
    {12156, "The redirect failed because of a scheme change or too many redirects."},
    {12157, "A secure channel error occurred."},
    {12166, "An error occurred running the proxy auto-configuration script."},
    {12167, "The proxy auto-configuration file could not be downloaded."},
    {12169, "The server certificate is invalid."},
    {12170, "The server certificate was revoked."},
    {12175, "A security error occurred."},
    {12178, "No proxy auto-configuration file could be found."},
    {12180, "The proxy auto-configuration URL could not be found."},
};

// The message of `code` in `module` (null: the system's), without the line
// break FormatMessageW ends it with; empty when there is none.
std::wstring format_message(DWORD code, HMODULE module) {
    // IGNORE_INSERTS keeps placeholders in a message from being filled from the missing argument
    // list. ALLOCATE_BUFFER has the system allocate the text, which LocalFree releases below.
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                  (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER, the buffer argument is really the address of the pointer that receives
    // the allocation, hence the cast.
    DWORD n = ::FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text;
    if (n != 0 && buffer)
        text.assign(buffer, n);
    if (buffer)
        ::LocalFree(buffer);
    // A message such as "The operation timed out.\r\n" comes back as "The operation timed out.".
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    return text;
}

std::string message_of(DWORD code) {
    std::wstring text = format_message(code, nullptr);
    if (text.empty()) {
        // GetModuleHandleW only finds a module that is already loaded, so winhttp.dll is never
        // loaded just to read a message.
        if (HMODULE winhttp = ::GetModuleHandleW(L"winhttp.dll"))
            text = format_message(code, winhttp);
    }
    if (!text.empty())
        return win32::from_wide(text);
    for (const OwnText& own : own_texts)
        if (own.code == code)
            return own.text;
    return "Unknown error";
}

}  // namespace

std::string os_error_text(int errnum) {
    // The code is read as an unsigned DWORD, so code 2 gives its message followed by " (os error
    // 2)".
    return message_of(static_cast<DWORD>(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

Result<std::string> current_exe_path() {
    // The name may be longer than MAX_PATH.
    const std::wstring path = PLAT_TRY(win32::read_system_text(
        [](wchar_t* buffer, DWORD size) { return ::GetModuleFileNameW(nullptr, buffer, size); }));
    // Raw, unit for unit: exe_folder_of refuses a folder with a lone
    // surrogate as every system path is refused, and names it in its error.
    return win32::to_wtf8(path);
}

Result<std::string> data_home_dir() {
    wchar_t* path = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
    // The unique_ptr frees the string with CoTaskMemFree on every return, including the failure
    // return.
    std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(path, &::CoTaskMemFree);
    if (FAILED(hr))
        return os_error(static_cast<int>(HRESULT_CODE(hr)));
    std::optional<std::string> folder = win32::path_to_utf8(path);
    if (!folder)
        return make_error("cannot determine the data folder: its path is not valid Unicode");
    return std::move(*folder);
}

// The mode is not used on Windows.
Result<void> create_directories(const std::string& path, unsigned) {
    if (path.empty())
        return {};
    // Each part that ends before a separator, after the prefix (a drive, or
    // the server and share of a network name), which cannot be created.
    const win32::PathPrefix prefix = win32::parse_path_prefix(path);
    // pos runs up to and including path.size(), so the full path is created last. For "C:\a\b" the
    // prefix "C:" has length 2, the separator at position 2 is skipped, and "C:\a" then "C:\a\b"
    // are created.
    for (std::size_t pos = prefix.length; pos <= path.size(); ++pos) {
        if (pos != path.size() && !win32::is_path_separator(path[pos], prefix.verbatim))
            continue;
        // Skipping a position right after a separator means doubled or trailing separators never
        // ask for the same folder twice.
        if (pos <= prefix.length || win32::is_path_separator(path[pos - 1], prefix.verbatim))
            continue;
        if (!::CreateDirectoryW(win32::to_wide(path.substr(0, pos)).c_str(), nullptr)) {
            DWORD error = ::GetLastError();
            // Any other error ends the walk at once. The tolerated errors are settled by the
            // attribute check below, which fails if the folder is still absent.
            if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED)
                return os_error(static_cast<int>(error));
        }
    }
    const std::wstring wide = win32::to_wide(path);
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return os_error(static_cast<int>(::GetLastError()));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return os_error(ERROR_DIRECTORY);
    return {};
}

[[noreturn]] void exit_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::ExitProcess(static_cast<UINT>(code));
}

struct Thread::State {
    HANDLE handle = nullptr;
    std::function<void()> task;
    std::wstring name;
};

void Thread::join() {
    if (!m_state)
        return;
    ::WaitForSingleObject(m_state->handle, INFINITE);
    ::CloseHandle(m_state->handle);
    // The State is freed only after the wait, because thread_entry reads it until the task
    // returns.
    delete m_state;
    m_state = nullptr;
}

namespace {

unsigned __stdcall thread_entry(void* arg) {
    auto* state = static_cast<Thread::State*>(arg);
    // SetThreadDescription is absent before Windows 10 1607: look it up.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll")) {
        // The address from GetProcAddress is cast to a plain function pointer type before the
        // typed one.
        auto set = reinterpret_cast<SetDescription>(
            reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "SetThreadDescription")));
        if (set)
            set(::GetCurrentThread(), state->name.c_str());
    }
    state->task();
    return 0;
}

}  // namespace

Result<Thread> spawn_thread_with_stack(std::string_view name, std::size_t stack_size, std::function<void()> task) {
    auto state = std::make_unique<Thread::State>();
    state->task = std::move(task);
    state->name = win32::to_wide(name);
    // _beginthreadex takes the size as an unsigned, so a size that needs more than 32 bits is
    // refused rather than cut down.
    if (stack_size > 0xFFFFFFFFu)
        return os_error(ERROR_INVALID_PARAMETER);
    // The size is the stack's reservation, not its first commit; _beginthreadex
    // sets up the C runtime for the new thread.
    uintptr_t handle = ::_beginthreadex(nullptr, static_cast<unsigned>(stack_size), thread_entry, state.get(),
                                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0)
        return os_error(static_cast<int>(::GetLastError()));
    // On any failure above, the unique_ptr still owns and frees the State. From here on, the
    // Thread takes it over.
    state->handle = reinterpret_cast<HANDLE>(handle);
    Thread thread;
    thread.m_state = state.release();
    return thread;
}

}  // namespace plat
