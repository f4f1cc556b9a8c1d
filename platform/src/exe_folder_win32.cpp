// The executable's folder by Windows path rules: drive roots, UNC shares and
// the \\?\ and \\.\ prefixes.
#include <plat/env.hpp>
#include <plat/paths.hpp>
#include <plat/utf8.hpp>

#include "win32/path_prefix.hpp"

#include <algorithm>

namespace plat {

Result<std::string> exe_folder_of(std::string_view exe_path) {
    const win32::PathPrefix prefix = win32::parse_path_prefix(exe_path);
    const bool verbatim = prefix.verbatim;
    auto is_separator = [verbatim](char c) { return win32::is_path_separator(c, verbatim); };
    const std::size_t root = prefix.root_length();
    std::string_view rest = exe_path.substr(root);
    // Trailing separators do not make a component of their own.
    while (!rest.empty() && is_separator(rest.back()))
        rest.remove_suffix(1);
    const bool one_component = std::none_of(rest.begin(), rest.end(), is_separator);
    if (rest.empty() || (root == 0 && one_component))
        return make_error("the executable's path has no parent folder: " + quote_os_string(exe_path));
    std::size_t cut = rest.size();
    while (cut > 0 && !is_separator(rest[cut - 1]))
        --cut;
    while (cut > 0 && is_separator(rest[cut - 1]))
        --cut;
    // No separator left: the file lies in the root, which keeps its separator.
    const std::string_view parent = exe_path.substr(0, root + cut);
    if (!is_valid_utf8(parent))
        return make_error("the executable's folder is not valid unicode: " + quote_os_string(parent));
    return std::string(parent);
}

}  // namespace plat
