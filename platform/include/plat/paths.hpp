// Path text operations.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// Joins `name` to the folder `base` by the system's rules (POSIX here): a
// '/' separator is added unless `base` is empty or already ends with one, so
// an empty name leaves `base` with a trailing '/'; an absolute name replaces
// `base`. ".." and other segments are kept as they are. Any thread.
std::string resolve_in_base_dir(std::string_view base, std::string_view name);

}  // namespace plat
