// Path text operations.
#pragma once

#include <plat/result.hpp>

#include <string>
#include <string_view>

namespace plat {

// Joins `name` to the folder `base` by the system's rules: the separator
// ('/' on POSIX, '\' on Windows) is added unless `base` is empty or already
// ends with one, so an empty name leaves `base` with a trailing separator; an
// absolute name replaces `base`. On Windows a name with a drive, network or
// device prefix also replaces `base`, and a name starting with a separator
// keeps only the prefix (drive) of `base`. ".." and other segments are kept as
// they are. Any thread.
std::string resolve_in_base_dir(std::string_view base, std::string_view name);

// The folder that holds the executable at `exe_path` (raw, as current_exe_path
// gives it), by the system's path rules: the path without its last component
// and the separators before it; a file directly in a root gives that root with
// its separator; any prefix before the root is kept. Errors name the path in
// quote_os_string form when there is no parent or the folder is not valid
// Unicode. Any thread.
Result<std::string> exe_folder_of(std::string_view exe_path);

}  // namespace plat
