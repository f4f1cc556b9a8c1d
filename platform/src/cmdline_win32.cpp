#include <plat/cmdline.hpp>
#include <plat/os.hpp>

#include "win32/system_text.hpp"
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
    auto buffer = win32::read_system_text(
        [](wchar_t* text, DWORD size) { return ::GetCurrentDirectoryW(size, text); });
    if (!buffer || buffer->empty())
        return std::nullopt;
    return win32::path_to_utf8(*buffer);
}

}  // namespace plat
