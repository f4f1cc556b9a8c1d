/*
 * Reads whole regular files and writes files through Win32 handles. read_regular_file checks the
 * path's type before and after opening, then reads in 64 KiB blocks until ReadFile returns no
 * bytes. WritableFile keeps its HANDLE as an intptr_t, with -1 marking a closed file. Its close
 * goes through g_close, which replace_close can swap so that tests see a failing close.
 */
#include <plat/file.hpp>

#include <plat/os.hpp>

#include "file_close.hpp"
#include "win32/wide.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

namespace plat {

namespace {

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Deleter for unique_ptr, so every return after CreateFileW succeeds closes the handle without a
// separate call.
struct HandleCloser {
    void operator()(HANDLE handle) const { ::CloseHandle(handle); }
};

}  // namespace

namespace file_detail {

int system_close(std::intptr_t handle) {
    return ::CloseHandle(handle_of(handle)) ? 0 : static_cast<int>(::GetLastError());
}

namespace {
std::atomic<CloseFn> g_close{&system_close};
}

CloseFn replace_close(CloseFn fn) { return g_close.exchange(fn); }

}  // namespace file_detail

Result<std::string> read_regular_file(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return os_error(ERROR_INVALID_NAME);
    const auto not_regular = [&] { return make_error("cannot read " + path + ": not a regular file"); };
    const std::wstring wide = win32::to_wide(path);
    // A folder is refused before opening; a device or pipe after, by its type.
    DWORD attributes = ::GetFileAttributesW(wide.c_str());
    // If the attributes cannot be read, this check is skipped and CreateFileW reports the error
    // itself.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return not_regular();
    HANDLE raw = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return os_error(static_cast<int>(::GetLastError()));
    std::unique_ptr<void, HandleCloser> file(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    // Pipes, consoles and other non-disk handles count as not regular, as does a directory found
    // after opening; a failed GetFileInformationByHandle is reported the same way.
    if (::GetFileType(raw) != FILE_TYPE_DISK || !::GetFileInformationByHandle(raw, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return not_regular();

    std::string text;
    // The size, joined from two 32-bit halves, is only a hint; the loop goes on reading past it if
    // the file has grown.
    text.reserve(static_cast<std::size_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
    char buffer[1 << 16];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(raw, buffer, sizeof buffer, &n, nullptr))
            return os_error(static_cast<int>(::GetLastError()));
        if (n == 0)
            break;
        text.append(buffer, n);
    }
    return text;
}

Result<WritableFile> WritableFile::create(const std::string& path) {
    // The system cannot take a name with NUL; refuse it rather than open
    // the shorter name before it.
    if (path.find('\0') != std::string::npos)
        return os_error(ERROR_INVALID_NAME);
    // CREATE_ALWAYS truncates an existing file or makes a new one; the share flags let others
    // read, write or delete it while it is open.
    HANDLE handle = ::CreateFileW(win32::to_wide(path).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return os_error(static_cast<int>(::GetLastError()));
    return WritableFile(reinterpret_cast<std::intptr_t>(handle));
}

Result<void> WritableFile::write_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        // WriteFile takes at most 4 GiB - 1 per call.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 0x40000000));
        DWORD written = 0;
        if (!::WriteFile(handle_of(m_handle), bytes.data(), chunk, &written, nullptr))
            return os_error(static_cast<int>(::GetLastError()));
        if (written == 0)
            return make_error("failed to write whole buffer");
        bytes = bytes.subspan(written);
    }
    return {};
}

Result<void> WritableFile::close() {
    if (m_handle == -1)
        return {};
    // The handle is set to -1 before the close runs, so a failed close still leaves the file
    // marked closed and a second close returns success.
    if (int err = file_detail::g_close.load()(std::exchange(m_handle, -1)); err != 0)
        return os_error(err);
    return {};
}

}  // namespace plat
