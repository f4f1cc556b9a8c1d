// Downloads folder from the XDG user-directory file, read the way
// xdg-user-dirs' own lookup reads it.
#include <plat/known_folders.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

namespace plat {

namespace {

constexpr const char* UNRESOLVED = "failed to resolve resource";

bool skip_blanks(std::string_view& text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return !text.empty();
}

bool take_prefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix))
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

// The value of XDG_<key>_DIR on one line, or none. Lines look like
//   XDG_DOWNLOAD_DIR="$HOME/Downloads"
// The value is quoted; it is either "$HOME" followed by the rest, or an
// absolute path. A backslash keeps the next character.
std::optional<std::string> parse_line(std::string_view line, std::string_view key, const std::string& home) {
    skip_blanks(line);
    if (!take_prefix(line, "XDG_") || !take_prefix(line, key) || !take_prefix(line, "_DIR"))
        return std::nullopt;
    if (!skip_blanks(line) || !take_prefix(line, "="))
        return std::nullopt;
    if (!skip_blanks(line) || !take_prefix(line, "\""))
        return std::nullopt;
    bool relative = take_prefix(line, "$HOME");
    if (!relative && !line.starts_with('/'))
        return std::nullopt;
    size_t close = line.rfind('"');
    if (close == std::string_view::npos)
        return std::nullopt;
    line = line.substr(0, close);
    std::string value = relative ? home : std::string();
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size())
            ++i;
        value.push_back(line[i]);
    }
    return value;
}

}  // namespace

Result<std::string> downloads_dir() {
    const char* home = std::getenv("HOME");
    if (!home || home[0] == '\0')
        return make_error(UNRESOLVED);
    std::string file;
    const char* config_home = std::getenv("XDG_CONFIG_HOME");
    if (config_home && config_home[0] == '/')
        file = std::string(config_home) + "/user-dirs.dirs";
    else
        file = std::string(home) + "/.config/user-dirs.dirs";

    std::ifstream in(file, std::ios::binary);
    if (!in)
        return make_error(UNRESOLVED);
    std::optional<std::string> found;
    std::string line;
    std::string home_text(home);
    // The last entry wins, as when the file is sourced by a shell.
    while (std::getline(in, line)) {
        if (auto value = parse_line(line, "DOWNLOAD", home_text))
            found = std::move(value);
    }
    if (!found || found->empty())
        return make_error(UNRESOLVED);
    return *found;
}

}  // namespace plat
