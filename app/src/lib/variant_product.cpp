#include "src/lib/variant.hpp"

#include "config/app_context.hpp"

namespace fenwo::variant {

std::optional<std::string> start_url_override() { return std::nullopt; }

std::string page_init_script(std::string_view compiled) { return std::string(compiled); }

std::optional<std::string> probe_script() { return std::nullopt; }

void main_window_ready(const std::shared_ptr<tressal::Window>&) {}

std::unique_ptr<tressal::Plugin> late_plugin() { return nullptr; }

plat::Result<tressal::AppContext> build_context(const config::LocalAssetTable& table) {
    return config::build_app_context(table);
}

}  // namespace fenwo::variant
