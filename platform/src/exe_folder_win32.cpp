// The executable's folder by Windows path rules: drive roots, UNC shares and
// the \\?\ and \\.\ prefixes.
#include <plat/env.hpp>
#include <plat/paths.hpp>
#include <plat/utf8.hpp>

namespace plat {
namespace {

// After \\?\ only the backslash separates; elsewhere '/' does too.
bool is_separator(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

bool is_drive(std::string_view s) {
    return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// End of the component starting at `from` (the next separator, or the end).
std::size_t component_end(std::string_view s, std::size_t from, bool verbatim) {
    while (from < s.size() && !is_separator(s[from], verbatim))
        ++from;
    return from;
}

// Length of the root (prefix and the separator after it); 0 for a relative path.
std::size_t root_length(std::string_view s, bool& verbatim) {
    verbatim = s.substr(0, 4) == "\\\\?\\";
    if (verbatim) {
        const std::string_view rest = s.substr(4);
        std::size_t end;
        if (rest.substr(0, 4) == "UNC\\") {
            // \\?\UNC\server\share\ ...
            end = component_end(s, component_end(s, 8, true) + 1, true);
        } else if (is_drive(rest)) {
            end = 6;
        } else {
            end = component_end(s, 4, true);  // \\?\Volume{...}\ ...
        }
        return end < s.size() ? end + 1 : s.size();
    }
    if (s.size() >= 2 && is_separator(s[0], false) && is_separator(s[1], false)) {
        std::size_t end;
        if (s.size() >= 4 && (s[2] == '.' || s[2] == '?') && is_separator(s[3], false))
            end = component_end(s, 4, false);  // \\.\device\ ...
        else
            end = component_end(s, component_end(s, 2, false) + 1, false);  // \\server\share\ ...
        return end < s.size() ? end + 1 : s.size();
    }
    if (is_drive(s))
        return s.size() >= 3 && is_separator(s[2], false) ? 3 : 2;
    return s.size() >= 1 && is_separator(s[0], false) ? 1 : 0;
}

}  // namespace

Result<std::string> exe_folder_of(std::string_view exe_path) {
    bool verbatim = false;
    const std::size_t root = std::min(root_length(exe_path, verbatim), exe_path.size());
    std::string_view rest = exe_path.substr(root);
    // Trailing separators do not make a component of their own.
    while (!rest.empty() && is_separator(rest.back(), verbatim))
        rest.remove_suffix(1);
    if (rest.empty() || (root == 0 && component_end(rest, 0, verbatim) == rest.size()))
        return make_error("the executable's path has no parent folder: " + quote_os_string(exe_path));
    std::size_t cut = rest.size();
    while (cut > 0 && !is_separator(rest[cut - 1], verbatim))
        --cut;
    while (cut > 0 && is_separator(rest[cut - 1], verbatim))
        --cut;
    // No separator left: the file lies in the root, which keeps its separator.
    const std::string_view parent = exe_path.substr(0, root + cut);
    if (!is_valid_utf8(parent))
        return make_error("the executable's folder is not valid unicode: " + quote_os_string(parent));
    return std::string(parent);
}

}  // namespace plat
