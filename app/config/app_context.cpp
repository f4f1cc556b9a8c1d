/*
 * Assembles the framework's start-up context entirely from constants in this file and the asset
 * table passed in. The configuration is built first, then the package metadata from the parsed
 * version, then the permission authority from the compiled manifests and resolved grants. The
 * version parse and the grant resolution are the two steps that can fail, and either failure
 * returns an error before any context is formed. The asset provider is created first and held by a
 * unique_ptr, so an early return frees it.
 */
#include "config/app_context.hpp"

#include "config/permissions.hpp"

#include <memory>
#include <string>
#include <utility>

namespace fenwo::config {

namespace {

constexpr std::string_view PRODUCT_NAME = "Fenwo";
// Used twice: as the configuration's version text and, once parsed, as the package version, so a
// value that is not a semantic version makes build_app_context return an error.
constexpr std::string_view VERSION = "1.0.7";
constexpr std::string_view AUTHORS = "marrowfinch";
constexpr std::string_view DESCRIPTION = "Fenwo desktop client, packaged by Larkspire";
constexpr std::string_view BINARY_NAME = "quennelbrackwood";

tressal::AppSection make_app_section() {
    tressal::AppSection app;
    app.windows = {};  // the program makes its main window itself
    app.csp = std::nullopt;
    app.dev_csp = std::nullopt;
    app.headers = std::nullopt;
    app.freeze_prototype = false;
    app.dangerous_disable_asset_csp_modification_all = true;
    app.asset_protocol_scope.allow = {"**/*"};
    app.asset_protocol_scope.deny = {};
    app.asset_protocol_scope.require_literal_leading_dot = false;
    app.asset_protocol_enabled = false;
    app.pattern = "brownfield";
    app.capabilities = {};  // grants are compiled in instead
    app.with_global_api = false;
    return app;
}

tressal::BundleSection make_bundle_section() {
    tressal::BundleSection bundle;
    bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
    // Packaging defaults first, then the values this product sets.
    tressal::RpmSettings rpm{};
    rpm.release = "1";
    rpm.epoch = 0;
    tressal::MacosSettings macos{};
    macos.minimum_system_version = "10.13";
    macos.dmg_window_width = 660;
    macos.dmg_window_height = 400;
    macos.dmg_app_position = {180, 170};
    macos.dmg_applications_link_position = {480, 170};
    tressal::IosSettings ios{};
    ios.minimum_system_version = "14.0";
    bundle.rpm = std::move(rpm);
    bundle.macos = std::move(macos);
    bundle.ios = std::move(ios);
    return bundle;
}

tressal::AppConfig make_app_config() {
    tressal::AppConfig config;
    config.product_name = std::string(PRODUCT_NAME);
    config.version = std::string(VERSION);
    // Taken from the header constant so every user of bundle_identifier sees the same text.
    config.identifier = std::string(bundle_identifier);
    config.main_binary_name = std::nullopt;
    config.schema = std::nullopt;
    config.app = make_app_section();
    config.build.frontend_dist = "../src";
    config.bundle = make_bundle_section();
    config.plugins = {};  // store and single instance run with their defaults
    return config;
}

}  // namespace

plat::Result<tressal::AppContext> build_app_context(const LocalAssetTable& table) {
    tressal::AppConfig config = make_app_config();
    // The provider keeps its own copy of the table's views, not of the bytes behind them.
    auto assets = std::make_unique<LocalAssetProvider>(table);

    auto version = tressal::parse_semantic_version(std::string(VERSION));
    if (!version)
        return plat::make_error("the package version does not parse: " + version.error().message);
    tressal::PackageMetadata package{std::string(PRODUCT_NAME), std::move(*version), AUTHORS, DESCRIPTION,
                                     BINARY_NAME};

    // Building the manifests cannot fail, so only the resolved grants need checking.
    tressal::acl::ManifestMap manifests = build_permission_manifests();
    auto resolved = build_resolved_permissions();
    if (!resolved)
        return plat::make_error("the compiled-in permission grants do not parse: " + resolved.error().message);
    tressal::acl::PermissionAuthority authority(std::move(manifests), std::move(resolved).value());

    // Fields are given by position, so their order must follow AppContext's declaration; the two
    // std::nullopt fields stay empty.
    tressal::AppContext context{
        std::move(config),
        std::move(package),
        std::nullopt,
        DEFAULT_WINDOW_ICON,
        std::move(authority),
        std::move(assets),
        std::nullopt,
    };
    return context;
}

}  // namespace fenwo::config
