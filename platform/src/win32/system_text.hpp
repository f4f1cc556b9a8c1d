// Texts the system writes into a caller's buffer without saying their length
// first. Windows-only header.
#pragma once

#include <plat/os.hpp>
#include <plat/result.hpp>

#include <windows.h>

#include <algorithm>
#include <string>

namespace plat::win32 {

// Calls `fill(buffer, size)` with a growing buffer until the text fits and
// gives the text. `fill` returns what such calls return: the text's length
// without its NUL when it fit; when it did not, the size needed
// (GetEnvironmentVariableW, GetCurrentDirectoryW) or the buffer's size
// (GetModuleFileNameW, which truncates); 0 on failure, GetLastError saying
// why. A 0 that leaves ERROR_SUCCESS is an empty text. The size can change
// between two calls (another thread sets the variable): it asks again.
template <typename Fill>
Result<std::wstring> read_system_text(Fill fill) {
    // Far beyond any path or variable the system allows (32767 units).
    constexpr std::size_t largest = 1u << 18;
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD got = fill(text.data(), static_cast<DWORD>(text.size()));
        if (got == 0) {
            const DWORD error = ::GetLastError();
            if (error != ERROR_SUCCESS)
                return os_error(static_cast<int>(error));
            return std::wstring();
        }
        if (got < text.size()) {
            text.resize(got);
            return text;
        }
        if (text.size() >= largest)
            return os_error(ERROR_INSUFFICIENT_BUFFER);
        text.resize(std::min<std::size_t>(std::max<std::size_t>(got, text.size() * 2), largest));
    }
}

}  // namespace plat::win32
