// Windows path joining: '\' and '/' both separate, and a name may carry a
// drive ("C:"), network ("\\server\share") or device ("\\?\", "\\.\") prefix.
#include <plat/paths.hpp>

namespace plat {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// The end of the next component starting at `from`.
size_t component_end(std::string_view path, size_t from, bool verbatim) {
    while (from < path.size() && !(verbatim ? path[from] == '\\' : is_separator(path[from])))
        ++from;
    return from;
}

// Length of the path's prefix, 0 when it has none.
size_t prefix_length(std::string_view path) {
    if (path.starts_with("\\\\?\\")) {
        std::string_view rest = path.substr(4);
        if (rest.starts_with("UNC\\")) {
            size_t server = component_end(path, 8, true);
            return server < path.size() ? component_end(path, server + 1, true) : server;
        }
        if (is_drive(rest))
            return 6;
        return component_end(path, 4, true);
    }
    if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && path[2] == '.' && is_separator(path[3]))
        return component_end(path, 4, false);
    if (path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2])) {
        size_t server = component_end(path, 2, false);
        return server < path.size() ? component_end(path, server + 1, false) : server;
    }
    if (is_drive(path))
        return 2;
    return 0;
}

}  // namespace

std::string resolve_in_base_dir(std::string_view base, std::string_view name) {
    size_t name_prefix = prefix_length(name);
    bool name_rooted = name.size() > name_prefix && is_separator(name[name_prefix]);
    // A name with a drive, network or device prefix stands for itself.
    if (name_prefix > 0)
        return std::string(name);
    if (name_rooted) {
        // Rooted but without a drive: it lands on the folder's drive.
        return std::string(base.substr(0, prefix_length(base))) + std::string(name);
    }
    std::string joined(base);
    bool verbatim = base.starts_with("\\\\?\\");
    bool ends_with_separator = !joined.empty() && (verbatim ? joined.back() == '\\' : is_separator(joined.back()));
    if (!joined.empty() && !ends_with_separator)
        joined.push_back('\\');
    joined.append(name);
    return joined;
}

}  // namespace plat
