// The framework's application configuration model and the context it starts
// from. Built once before the application runs; read-only afterwards.
#pragma once

#include <plat/result.hpp>
#include <tressal/acl/acl.hpp>
#include <tressal/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tressal {

class App;

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;     // dot-separated identifiers, empty when none
    std::string build_metadata;  // dot-separated identifiers, empty when none
    bool operator==(const SemVer&) const = default;
};

// Strict semantic-version 2.0.0 parse.
plat::Result<SemVer> parse_semantic_version(std::string_view text);

struct AssetProtocolScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool require_literal_leading_dot = false;
};

struct AppSection {
    std::vector<Json> windows;  // created before the setup hook; empty here
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    std::optional<Json> headers;
    bool freeze_prototype = false;
    bool dangerous_disable_asset_csp_modification_all = false;
    AssetProtocolScope asset_protocol_scope;
    bool asset_protocol_enabled = false;
    std::string pattern = "brownfield";
    std::vector<std::string> capabilities;
    bool with_global_api = false;
};

struct BuildSection {
    std::string frontend_dist;  // the local front-end directory
};

struct RpmSettings {
    std::string release = "1";
    std::uint32_t epoch = 0;
};
struct MacosSettings {
    std::string minimum_system_version;
    std::uint32_t dmg_window_width = 0, dmg_window_height = 0;
    std::pair<std::int32_t, std::int32_t> dmg_app_position{0, 0};
    std::pair<std::int32_t, std::int32_t> dmg_applications_link_position{0, 0};
};
struct IosSettings {
    std::string minimum_system_version;
};
struct BundleSection {
    std::vector<std::string> icons;
    RpmSettings rpm;
    MacosSettings macos;
    IosSettings ios;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::optional<std::string> main_binary_name;
    std::optional<std::string> schema;
    AppSection app;
    BuildSection build;
    BundleSection bundle;
    std::map<std::string, Json> plugins;
};

struct PackageMetadata {
    std::string name;
    SemVer version;
    std::string_view authors;
    std::string_view description;
    std::string_view binary_name;
};

struct IconView {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// How the framework reads the local assets. Any thread may call it.
class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    virtual void prepare_assets(App&) {}
    // Decoded bytes for an exact key ("/index.html"), or nothing.
    virtual std::optional<std::vector<std::uint8_t>> get_asset(std::string_view key) const = 0;
    // Every entry in slot order: (path, stored compressed bytes).
    virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const = 0;
    virtual std::vector<std::string> asset_policy_hashes(std::string_view page_path) const = 0;
};

struct AppContext {
    AppConfig config;
    PackageMetadata package;
    std::optional<std::vector<std::uint8_t>> auxiliary_bytes;
    std::optional<IconView> default_window_icon;
    acl::PermissionAuthority authority;
    std::unique_ptr<AssetProvider> assets;
    std::optional<std::vector<std::string>> plugin_scripts;
};

}  // namespace tressal
