// Path text operations.
#pragma once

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

}  // namespace plat
