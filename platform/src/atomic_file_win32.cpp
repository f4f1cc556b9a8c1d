#include <plat/atomic_file.hpp>
#include <plat/os.hpp>

#include "win32/wide.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>

namespace plat {

namespace {

// The temporary file's name: "." + name + "." + six letters or digits.
constexpr std::size_t unique_length = 6;

std::string temporary_prefix(const std::string& base) { return "." + base + "."; }

bool is_temporary_name(std::string_view name, const std::string& prefix) {
    if (name.size() != prefix.size() + unique_length || !name.starts_with(prefix))
        return false;
    for (char c : name.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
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

}  // namespace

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
    // Write-through: the call returns once the move is on disk.
    if (result && !::MoveFileExW(win32::to_wide(temp).c_str(), win32::to_wide(path).c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        result = failed("replace", path, ::GetLastError());
    if (!result)
        ::DeleteFileW(win32::to_wide(temp).c_str());
    return result;
}

void remove_stale_temporaries(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (folder.empty())
        folder = "\\";
    const std::string prefix = temporary_prefix(base);
    WIN32_FIND_DATAW found{};
    std::wstring pattern = win32::to_wide(folder + "\\" + prefix + "*");
    HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;  // no folder or no match: nothing to remove
    do {
        // Only plain files of exactly our name form are leftovers of ours; a
        // folder or a link of that name is left alone. There is no owner
        // check as on POSIX: the store's folder lies in the user's profile.
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        const std::string name = win32::from_wide(found.cFileName);
        if (!is_temporary_name(name, prefix))
            continue;
        ::DeleteFileW(win32::to_wide(folder + "\\" + name).c_str());
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
}

}  // namespace plat
