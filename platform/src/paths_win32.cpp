// Windows path joining: '\' and '/' both separate, and a name may carry a
// drive ("C:"), network ("\\server\share") or device ("\\?\", "\\.\") prefix.
#include <plat/paths.hpp>

#include "win32/path_prefix.hpp"

namespace plat {

std::string resolve_in_base_dir(std::string_view base, std::string_view name) {
    const win32::PathPrefix name_prefix = win32::parse_path_prefix(name);
    const win32::PathPrefix base_prefix = win32::parse_path_prefix(base);
    // A name with a drive, network or device prefix stands for itself.
    if (name_prefix.length > 0)
        return std::string(name);
    if (name_prefix.rooted) {
        // Rooted but without a drive: it lands on the folder's drive.
        return std::string(base.substr(0, base_prefix.length)) + std::string(name);
    }
    std::string joined(base);
    if (!joined.empty() && !win32::is_path_separator(joined.back(), base_prefix.verbatim))
        joined.push_back('\\');
    joined.append(name);
    return joined;
}

}  // namespace plat
