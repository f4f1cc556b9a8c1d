#include <plat/atomic_file.hpp>
#include <plat/os.hpp>

#include "win32/atomic_file_win32.hpp"
#include "win32/wide.hpp"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace plat {

namespace {

// The temporary file's name: "." + name + "." + six letters or digits.
constexpr std::size_t unique_length = 6;

std::string temporary_prefix(const std::string& base) { return "." + base + "."; }

// The path's folder part with its separator ("" for a bare name), and the
// file's name.
std::pair<std::string, std::string> split_at_folder(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos)
        return {std::string(), path};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

bool is_temporary_name(std::string_view name, const std::string& prefix) {
    if (name.size() != prefix.size() + unique_length || !name.starts_with(prefix))
        return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

bool same_sid(PSID a, std::vector<unsigned char>& b) { return !b.empty() && ::EqualSid(a, b.data()); }

// This process's token, opened once.
HANDLE own_token() {
    static const HANDLE token = [] {
        HANDLE opened = nullptr;
        return ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &opened) ? opened : nullptr;
    }();
    return token;
}

// Deletes the file at `path` when it is a plain file (not a folder, not a
// link, which is not followed) owned by this user. Checks and deletion go
// through one handle, so a file swapped in meanwhile is never the one deleted.
void remove_if_ours(const std::wstring& path) {
    const HANDLE token = own_token();
    if (!token)
        return;
    HANDLE file = ::CreateFileW(path.c_str(), DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    BY_HANDLE_FILE_INFORMATION info{};
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    bool ours = ::GetFileInformationByHandle(file, &info) &&
                !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
                ::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                                  &descriptor) == ERROR_SUCCESS &&
                owner && win32::owned_by_token(owner, token);
    if (descriptor)
        ::LocalFree(descriptor);
    if (ours) {
        FILE_DISPOSITION_INFO dispose{TRUE};
        ::SetFileInformationByHandle(file, FileDispositionInfo, &dispose, sizeof dispose);
    }
    ::CloseHandle(file);
}

Error failed(const char* what, const std::string& path, DWORD code) {
    return make_error(std::string("cannot ") + what + " " + path + ": " + os_error_text(static_cast<int>(code)));
}

// Six letters or digits, different for each call in the process and, through
// the process id and the clock, from other processes' names.
std::string unique_suffix() {
    static std::atomic<unsigned long long> counter{0};
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned long long value = counter.fetch_add(1) * 0x9E3779B97F4A7C15ull ^
                               static_cast<unsigned long long>(::GetCurrentProcessId()) << 20 ^ ::GetTickCount64();
    std::string out(unique_length, 'x');
    for (char& c : out) {
        c = letters[value % 36];
        value /= 36;
    }
    return out;
}

Result<void> write_all(HANDLE file, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 0x40000000));
        DWORD written = 0;
        if (!::WriteFile(file, data.data(), chunk, &written, nullptr))
            return failed("write", path, ::GetLastError());
        if (written == 0)
            return make_error("cannot write " + path + ": failed to write whole buffer");
        data.remove_prefix(written);
    }
    return {};
}

std::atomic<win32::MoveFileFn> g_move_file{&::MoveFileExW};

bool is_transient_holder_error(DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

// Moves `from` over `to`; 0 or the last error. Another program's brief hold
// on the target is waited out, within the bound the header states.
DWORD replace_file(const std::wstring& from, const std::wstring& to) {
    const win32::MoveFileFn move = g_move_file.load();
    for (int retry = 0;; ++retry) {
        // Write-through: the call returns once the move is on disk.
        if (move(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return 0;
        const DWORD code = ::GetLastError();
        if (!is_transient_holder_error(code) || retry == win32::k_move_retries)
            return code;
        std::this_thread::sleep_for(win32::k_move_retry_step * (retry + 1));
    }
}

}  // namespace

namespace win32 {

MoveFileFn replace_move_file(MoveFileFn fn) { return g_move_file.exchange(fn); }

std::wstring stale_temporaries_pattern(const std::string& path) {
    const auto [folder, base] = split_at_folder(path);
    return to_wide(folder + temporary_prefix(base) + "*");
}

std::vector<unsigned char> token_sid(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    ::GetTokenInformation(token, kind, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (!size || !::GetTokenInformation(token, kind, buffer.data(), size, &size))
        return {};
    // TOKEN_USER and TOKEN_OWNER both start with the SID's pointer.
    PSID sid = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                 : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    if (!sid || !::IsValidSid(sid))
        return {};
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

bool owned_by_token(PSID owner, HANDLE token) {
    std::vector<unsigned char> user = token_sid(token, TokenUser);
    std::vector<unsigned char> default_owner = token_sid(token, TokenOwner);
    return same_sid(owner, user) || same_sid(owner, default_owner);
}

}  // namespace win32

Result<void> write_file_atomically(const std::string& path, std::string_view data) {
    // Either separator may end the folder.
    auto slash = path.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A folder that is a drive's root ("C:") or the root itself exists already.
    bool is_root = folder.empty() || (folder.size() == 2 && folder[1] == ':');
    if (slash != std::string::npos && !is_root) {
        if (auto made = create_directories(folder); !made)
            return make_error("cannot create folder " + folder + ": " + made.error().message);
    }
    std::string prefix = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);

    // Unique beside the file, so the final move stays on one volume and
    // readers never see a part-written file under the real name.
    std::string temp;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temp = prefix + temporary_prefix(base) + unique_suffix();
        file = ::CreateFileW(win32::to_wide(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
            return failed("create", temp, ::GetLastError());
    }
    if (file == INVALID_HANDLE_VALUE)
        return failed("create", temp, ERROR_FILE_EXISTS);

    auto result = write_all(file, data, temp);
    if (result && !::FlushFileBuffers(file))
        result = failed("flush", temp, ::GetLastError());
    if (!::CloseHandle(file) && result)
        result = failed("close", temp, ::GetLastError());
    if (result)
        if (const DWORD code = replace_file(win32::to_wide(temp), win32::to_wide(path)); code != 0)
            result = failed("replace", path, code);
    if (!result)
        ::DeleteFileW(win32::to_wide(temp).c_str());
    return result;
}

void remove_stale_temporaries(const std::string& path) {
    // The folder part keeps its own separator, so the root stays "\" or "C:\".
    const auto [folder, base] = split_at_folder(path);
    const std::string prefix = temporary_prefix(base);
    WIN32_FIND_DATAW found{};
    const std::wstring pattern = win32::stale_temporaries_pattern(path);
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;  // no folder or no match: nothing to remove
    do {
        const std::string name = win32::from_wide(found.cFileName);
        if (is_temporary_name(name, prefix))
            remove_if_ours(win32::to_wide(folder + name));
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

}  // namespace plat
