// What the process was started with: its argument list and its working folder.
#pragma once


#include <plat/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The process's arguments as the system recorded them at start, the first
// being the program as named on the command line. POSIX: raw bytes,
// unchanged. Windows: the command line split by the system's rules
// (CommandLineToArgvW), as UTF-8 with any lone surrogate as U+FFFD.
// Any thread.
Result<std::vector<std::string>> command_line_args();

// The current working folder, or nothing when it cannot be found (for
// instance deleted) or its name is not valid Unicode (UTF-8 on POSIX, UTF-16
// on Windows). Any thread.
std::optional<std::string> current_dir_utf8();

}  // namespace plat
