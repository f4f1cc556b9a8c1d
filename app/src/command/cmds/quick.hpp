// Pieces of the quick commands that do not depend on the running process.
#pragma once

#include <plat/result.hpp>

#include <string>
#include <string_view>

namespace fenwo::cmds {

// The folder holding the executable at `exe_path`: the path without its last
// component and the separator before it; "/" for a file in the root. Fails
// with a readable text when there is no parent or it is not valid UTF-8.
plat::Result<std::string> exe_dir_of(std::string_view exe_path);

}  // namespace fenwo::cmds
