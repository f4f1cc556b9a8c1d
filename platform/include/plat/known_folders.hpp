// The user's standard folders.
#pragma once

#include <plat/result.hpp>

#include <string>

namespace plat {

// downloads_folder: the user's Downloads folder. On Linux the XDG user
// directory DOWNLOAD from $XDG_CONFIG_HOME/user-dirs.dirs (default
// ~/.config/user-dirs.dirs), "$HOME" expanded as xdg-user-dirs does. When no
// such entry is configured the error is "failed to resolve resource"; there is
// no silent fallback. On Windows the known folder FOLDERID_Downloads, the
// same error when the system has none. The folder need not exist. Any
// thread; asks again on each call.
Result<std::string> downloads_dir();

}  // namespace plat
