#include "win32/path_prefix.hpp"

#include <algorithm>

namespace plat::win32 {

namespace {

bool is_drive(std::string_view s) {
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The end of the component that starts at `from`.
std::size_t component_end(std::string_view path, std::size_t from, bool verbatim) {
    while (from < path.size() && !is_path_separator(path[from], verbatim))
        ++from;
    return std::min(from, path.size());
}

// The end of a server name and the share after it.
std::size_t share_end(std::string_view path, std::size_t from, bool verbatim) {
    const std::size_t server = component_end(path, from, verbatim);
    return server < path.size() ? component_end(path, server + 1, verbatim) : server;
}

std::size_t prefix_length(std::string_view path, bool verbatim) {
    if (verbatim) {
        const std::string_view rest = path.substr(4);
        if (rest.starts_with("UNC\\"))
            return share_end(path, 8, true);
        if (is_drive(rest))
            return 6;
        return component_end(path, 4, true);
    }
    if (path.size() >= 2 && is_path_separator(path[0], false) && is_path_separator(path[1], false)) {
        // "\\.\" and "\\?\" with any separators are device paths; any other
        // two leading separators name a network share.
        if (path.size() >= 4 && (path[2] == '.' || path[2] == '?') && is_path_separator(path[3], false))
            return component_end(path, 4, false);
        return share_end(path, 2, false);
    }
    return is_drive(path) ? 2 : 0;
}

}  // namespace

bool is_path_separator(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

PathPrefix parse_path_prefix(std::string_view path) {
    PathPrefix prefix;
    prefix.verbatim = path.starts_with("\\\\?\\");
    prefix.length = prefix_length(path, prefix.verbatim);
    prefix.rooted = prefix.length < path.size() && is_path_separator(path[prefix.length], prefix.verbatim);
    return prefix;
}

}  // namespace plat::win32
