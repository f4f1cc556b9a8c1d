#include <plat/cmdline.hpp>
#include <plat/os.hpp>

#include "win32/wide.hpp"

#include <windows.h>
#include <shellapi.h>

namespace plat {

Result<std::vector<std::string>> command_line_args() {
    // The system keeps one command line; split it by the usual rules (the
    // program name's own rule first, then quotes and backslashes).
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!argv)
        return os_error(static_cast<int>(::GetLastError()));
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        args.push_back(win32::from_wide(argv[i]));
    ::LocalFree(argv);
    return args;
}

std::optional<std::string> current_dir_utf8() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
        if (n == 0)
            return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        // Too small: n is the size needed, with the NUL.
        buffer.resize(n);
    }
    if (buffer.empty() || !win32::is_valid_utf16(buffer))
        return std::nullopt;
    return win32::from_wide(buffer);
}

}  // namespace plat
