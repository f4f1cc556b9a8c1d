// The start of a Windows path: its prefix (drive, network share or device)
// and whether a separator roots it. The one reading of these rules for every
// Windows path operation. Windows-only header.
#pragma once

#include <cstddef>
#include <string_view>

namespace plat::win32 {

struct PathPrefix {
    // "C:", "\\server\share", "\\?\C:", "\\?\UNC\server\share",
    // "\\?\Volume{...}", "\\.\device" (also "//./device" and "//?/device",
    // which the system reads as device paths too); 0 without a prefix.
    std::size_t length = 0;
    // After "\\?\" (backslashes exactly) the system takes the rest
    // verbatim: only '\' separates, '/' is part of a name.
    bool verbatim = false;
    // A separator follows the prefix ("C:\x", "\x"); "C:x" is drive-relative.
    bool rooted = false;

    // The prefix and the separator after it, if any.
    std::size_t root_length() const { return length + (rooted ? 1 : 0); }
};

bool is_path_separator(char c, bool verbatim);

PathPrefix parse_path_prefix(std::string_view path);

}  // namespace plat::win32
