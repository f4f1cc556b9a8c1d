#include "src/lib/variant.hpp"

#include "config/app_context.hpp"

namespace fenwo::variant {

std::optional<std::string> start_url_override() { return std::nullopt; }

void main_window_ready(const std::shared_ptr<tressal::Window>&) {}

plat::Result<tressal::AppContext> build_context(const config::LocalAssetTable& table) {
    return config::build_app_context(table);
}

}  // namespace fenwo::variant
