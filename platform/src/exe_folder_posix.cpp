/*
 * Finds the executable's folder by POSIX rules: trailing slashes are dropped, then the last
 * component and every slash before it.
 */
#include <plat/env.hpp>
#include <plat/paths.hpp>
#include <plat/utf8.hpp>

namespace plat {

Result<std::string> exe_folder_of(std::string_view exe_path) {
    std::string_view path = exe_path;
    // Trailing separators do not make a component of their own.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path == "/" || slash == std::string_view::npos)
        return make_error("the executable's path has no parent folder: " + quote_os_string(exe_path));
    // For "/usr/bin//app/" the cut gives "/usr/bin/", which is trimmed below to "/usr/bin"; "/app"
    // leaves an empty parent, which becomes "/".
    std::string_view parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/')
        parent.remove_suffix(1);
    if (parent.empty())
        parent = "/";  // the root keeps its separator
    if (!is_valid_utf8(parent))
        return make_error("the executable's folder is not valid unicode: " + quote_os_string(parent));
    return std::string(parent);
}

}  // namespace plat
