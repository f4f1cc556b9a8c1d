/*
 * Joins a name onto a base folder with one '/', except for an absolute name, which is returned as
 * it is.
 */
#include <plat/paths.hpp>

namespace plat {

std::string resolve_in_base_dir(std::string_view base, std::string_view name) {
    if (name.starts_with('/'))
        return std::string(name);
    std::string joined(base);
    if (!joined.empty() && joined.back() != '/')
        joined.push_back('/');
    joined.append(name);
    return joined;
}

}  // namespace plat
