/*
 * Checks that building the app context from the compiled-in local asset table gives the same
 * result every time, and that the result holds the expected configuration, package metadata, icon,
 * assets and permission authority. Helpers build a context, recover the concrete local asset
 * provider through a dynamic cast, and compare grant maps, manifest maps and configs field by
 * field. Each test builds its own context. The equality test builds two and compares byte buffers
 * by address and size, so both builds must point at the same static bytes, not merely at equal
 * copies.
 */
#include "config/app_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fenwo::config::LocalAssetProvider;
using fenwo::config::LocalAssetTable;

// A failed build is recorded as a non-fatal failure with the error's message before value() is
// taken, so the reason appears in the test output.
tressal::AppContext build() {
    auto context = fenwo::config::build_app_context(fenwo::config::make_local_asset_table());
    if (!context)
        ADD_FAILURE() << context.error().message;
    // Moving the result lets value() hand the context out by rvalue instead of copying it.
    return std::move(context).value();
}

// Casts the context's type-erased asset provider back to LocalAssetProvider so a test can inspect
// its table. Any other provider type throws logic_error, which the test framework reports as a
// failure of the running test.
const LocalAssetProvider& provider_of(const tressal::AppContext& context) {
    const auto* provider = dynamic_cast<const LocalAssetProvider*>(context.assets.get());
    if (!provider)
        throw std::logic_error("the context's assets are not the local asset table");
    return *provider;
}

// Reduces label patterns to their text so two pattern lists can be compared with a single
// EXPECT_EQ.
std::vector<std::string> texts(const std::vector<tressal::acl::LabelPattern>& patterns) {
    std::vector<std::string> out;
    for (const auto& p : patterns)
        out.push_back(p.text());
    return out;
}

// Walks both maps in lockstep, which needs equal sizes (asserted first) and the same iteration
// order. The ASSERTs on key and grant count end only this helper at the first structural mismatch.
// The per-grant EXPECTs keep going and tag each failure with the map key.
void expect_same_grants(const tressal::acl::GrantMap& a, const tressal::acl::GrantMap& b) {
    ASSERT_EQ(a.size(), b.size());
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        ASSERT_EQ(ia->first, ib->first);
        ASSERT_EQ(ia->second.size(), ib->second.size()) << ia->first;
        for (std::size_t i = 0; i < ia->second.size(); ++i) {
            const auto& ga = ia->second[i];
            const auto& gb = ib->second[i];
            EXPECT_EQ(ga.context.kind, gb.context.kind) << ia->first;
            EXPECT_EQ(ga.context.pattern.has_value(), gb.context.pattern.has_value()) << ia->first;
            // The text is compared only when both patterns exist; a presence mismatch is already
            // reported by the line above.
            if (ga.context.pattern && gb.context.pattern) {
                EXPECT_EQ(ga.context.pattern->text(), gb.context.pattern->text()) << ia->first;
            }
            EXPECT_EQ(texts(ga.window_patterns), texts(gb.window_patterns)) << ia->first;
            EXPECT_EQ(texts(ga.webview_patterns), texts(gb.webview_patterns)) << ia->first;
            EXPECT_EQ(ga.scope_id, gb.scope_id) << ia->first;
        }
    }
}

// Uses the same lockstep walk as the grant comparison, applied to each manifest's default set,
// named sets, scope schema and permissions.
void expect_same_manifests(const tressal::acl::ManifestMap& a, const tressal::acl::ManifestMap& b) {
    ASSERT_EQ(a.size(), b.size());
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        ASSERT_EQ(ia->first, ib->first);
        const auto& ma = ia->second;
        const auto& mb = ib->second;
        // Two permission sets count as equal when identifier, description and member list all
        // match.
        auto same_set = [](const tressal::acl::PermissionSet& x, const tressal::acl::PermissionSet& y) {
            return x.identifier == y.identifier && x.description == y.description && x.members == y.members;
        };
        // Presence must match before both default sets can be dereferenced.
        ASSERT_EQ(ma.default_set.has_value(), mb.default_set.has_value()) << ia->first;
        if (ma.default_set) {
            EXPECT_TRUE(same_set(*ma.default_set, *mb.default_set)) << ia->first;
        }
        ASSERT_EQ(ma.named_sets.size(), mb.named_sets.size()) << ia->first;
        // Sizes are asserted equal above, so stepping both iterators together cannot run past
        // either map's end.
        for (auto sa = ma.named_sets.begin(), sb = mb.named_sets.begin(); sa != ma.named_sets.end(); ++sa, ++sb)
            EXPECT_TRUE(sa->first == sb->first && same_set(sa->second, sb->second)) << ia->first;
        EXPECT_EQ(ma.scope_schema, mb.scope_schema) << ia->first;
        ASSERT_EQ(ma.permissions.size(), mb.permissions.size()) << ia->first;
        // All permission fields are folded into one boolean, so the message names the manifest and
        // permission keys to locate a mismatch that the boolean alone would not show.
        for (auto pa = ma.permissions.begin(), pb = mb.permissions.begin(); pa != ma.permissions.end(); ++pa, ++pb) {
            const auto& x = pa->second;
            const auto& y = pb->second;
            EXPECT_TRUE(pa->first == pb->first && x.identifier == y.identifier && x.description == y.description &&
                        x.allowed_commands == y.allowed_commands && x.denied_commands == y.denied_commands &&
                        x.allowed_scope == y.allowed_scope && x.denied_scope == y.denied_scope &&
                        x.platforms == y.platforms && x.version == y.version)
                << ia->first << ' ' << pa->first;
        }
    }
}

// Compares only the fields listed here; a config field added elsewhere is not covered until a line
// is added.
void expect_same_config(const tressal::AppConfig& a, const tressal::AppConfig& b) {
    EXPECT_EQ(a.product_name, b.product_name);
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.identifier, b.identifier);
    EXPECT_EQ(a.main_binary_name, b.main_binary_name);
    EXPECT_EQ(a.schema, b.schema);
    EXPECT_EQ(a.app.windows, b.app.windows);
    EXPECT_EQ(a.app.csp, b.app.csp);
    EXPECT_EQ(a.app.dev_csp, b.app.dev_csp);
    EXPECT_EQ(a.app.headers, b.app.headers);
    EXPECT_EQ(a.app.freeze_prototype, b.app.freeze_prototype);
    EXPECT_EQ(a.app.dangerous_disable_asset_csp_modification_all, b.app.dangerous_disable_asset_csp_modification_all);
    EXPECT_EQ(a.app.asset_protocol_scope.allow, b.app.asset_protocol_scope.allow);
    EXPECT_EQ(a.app.asset_protocol_scope.deny, b.app.asset_protocol_scope.deny);
    EXPECT_EQ(a.app.asset_protocol_scope.require_literal_leading_dot,
              b.app.asset_protocol_scope.require_literal_leading_dot);
    EXPECT_EQ(a.app.asset_protocol_enabled, b.app.asset_protocol_enabled);
    EXPECT_EQ(a.app.pattern, b.app.pattern);
    EXPECT_EQ(a.app.capabilities, b.app.capabilities);
    EXPECT_EQ(a.app.with_global_api, b.app.with_global_api);
    EXPECT_EQ(a.build.frontend_dist, b.build.frontend_dist);
    EXPECT_EQ(a.bundle.icons, b.bundle.icons);
    EXPECT_EQ(a.bundle.rpm.release, b.bundle.rpm.release);
    EXPECT_EQ(a.bundle.rpm.epoch, b.bundle.rpm.epoch);
    EXPECT_EQ(a.bundle.macos.minimum_system_version, b.bundle.macos.minimum_system_version);
    EXPECT_EQ(a.bundle.macos.dmg_window_width, b.bundle.macos.dmg_window_width);
    EXPECT_EQ(a.bundle.macos.dmg_window_height, b.bundle.macos.dmg_window_height);
    EXPECT_EQ(a.bundle.macos.dmg_app_position, b.bundle.macos.dmg_app_position);
    EXPECT_EQ(a.bundle.macos.dmg_applications_link_position, b.bundle.macos.dmg_applications_link_position);
    EXPECT_EQ(a.bundle.ios.minimum_system_version, b.bundle.ios.minimum_system_version);
    EXPECT_EQ(a.plugins, b.plugins);
}

// Two independent builds must agree. Icon and asset bytes are compared by data() pointer, so both
// contexts must refer to the same underlying storage.
TEST(AppContext, TwoBuildsAreEqualInEveryField) {
    const tressal::AppContext a = build();
    const tressal::AppContext b = build();
    expect_same_config(a.config, b.config);
    EXPECT_EQ(a.package.name, b.package.name);
    EXPECT_EQ(a.package.version, b.package.version);
    EXPECT_EQ(a.package.authors, b.package.authors);
    EXPECT_EQ(a.package.description, b.package.description);
    EXPECT_EQ(a.package.binary_name, b.package.binary_name);
    EXPECT_EQ(a.auxiliary_bytes, b.auxiliary_bytes);
    // Asserted, so the icon dereferences below run only when both contexts have an icon.
    ASSERT_TRUE(a.default_window_icon && b.default_window_icon);
    EXPECT_EQ(a.default_window_icon->rgba.data(), b.default_window_icon->rgba.data());
    EXPECT_EQ(a.default_window_icon->rgba.size(), b.default_window_icon->rgba.size());
    expect_same_manifests(a.authority.manifests(), b.authority.manifests());
    expect_same_grants(a.authority.resolved().allowed_grants, b.authority.resolved().allowed_grants);
    expect_same_grants(a.authority.resolved().denied_grants, b.authority.resolved().denied_grants);
    EXPECT_EQ(a.authority.resolved().command_scopes, b.authority.resolved().command_scopes);
    EXPECT_EQ(a.authority.resolved().global_scopes, b.authority.resolved().global_scopes);
    EXPECT_EQ(a.authority.app_acl_declared(), b.authority.app_acl_declared());
    // Asset lists are compared index by index: the paths by value, the byte spans by address and
    // length.
    const auto list_a = a.assets->list_assets();
    const auto list_b = b.assets->list_assets();
    ASSERT_EQ(list_a.size(), list_b.size());
    for (std::size_t i = 0; i < list_a.size(); ++i) {
        EXPECT_EQ(list_a[i].first, list_b[i].first);
        EXPECT_EQ(list_a[i].second.data(), list_b[i].second.data());
        EXPECT_EQ(list_a[i].second.size(), list_b[i].second.size());
    }
    EXPECT_EQ(a.plugin_scripts, b.plugin_scripts);
}

// Pins each value of the compiled-in configuration; changing the embedded config means updating
// these expectations.
TEST(AppContext, ConfigurationValues) {
    const tressal::AppContext context = build();
    const tressal::AppConfig& config = context.config;
    EXPECT_EQ(config.product_name, "Fenwo");
    EXPECT_EQ(config.version, "1.0.7");
    // The store folder and the single-instance names derive from it unchanged.
    EXPECT_EQ(config.identifier, "com.larkspire.fenwo.desktop");
    // 27 is the character count of the identifier checked on the line above.
    EXPECT_EQ(config.identifier.size(), 27u);
    EXPECT_FALSE(config.main_binary_name.has_value());
    EXPECT_FALSE(config.schema.has_value());

    EXPECT_TRUE(config.app.windows.empty());
    EXPECT_FALSE(config.app.csp.has_value());
    EXPECT_FALSE(config.app.dev_csp.has_value());
    EXPECT_FALSE(config.app.headers.has_value());
    EXPECT_FALSE(config.app.freeze_prototype);
    EXPECT_TRUE(config.app.dangerous_disable_asset_csp_modification_all);
    EXPECT_EQ(config.app.asset_protocol_scope.allow, std::vector<std::string>{"**/*"});
    EXPECT_TRUE(config.app.asset_protocol_scope.deny.empty());
    EXPECT_FALSE(config.app.asset_protocol_scope.require_literal_leading_dot);
    EXPECT_FALSE(config.app.asset_protocol_enabled);
    EXPECT_EQ(config.app.pattern, "brownfield");
    EXPECT_TRUE(config.app.capabilities.empty());
    EXPECT_FALSE(config.app.with_global_api);

    EXPECT_EQ(config.build.frontend_dist, "../src");

    EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png", "icons/icon.icns",
                                                             "icons/icon.ico"}));
    EXPECT_EQ(config.bundle.rpm.release, "1");
    EXPECT_EQ(config.bundle.rpm.epoch, 0u);
    EXPECT_EQ(config.bundle.macos.minimum_system_version, "10.13");
    EXPECT_EQ(config.bundle.macos.dmg_window_width, 660u);
    EXPECT_EQ(config.bundle.macos.dmg_window_height, 400u);
    EXPECT_EQ(config.bundle.macos.dmg_app_position, (std::pair<std::int32_t, std::int32_t>{180, 170}));
    EXPECT_EQ(config.bundle.macos.dmg_applications_link_position, (std::pair<std::int32_t, std::int32_t>{480, 170}));
    EXPECT_EQ(config.bundle.ios.minimum_system_version, "14.0");
    EXPECT_TRUE(config.plugins.empty());
}

// The package name must equal the product name, and the version must parse to 1.0.7 with both
// trailing string parts empty. Authors and description are only required to be non-empty.
TEST(AppContext, PackageMetadata) {
    const tressal::AppContext context = build();
    EXPECT_EQ(context.package.name, "Fenwo");
    EXPECT_EQ(context.package.name, context.config.product_name);
    EXPECT_EQ(context.package.version, (tressal::SemVer{1, 0, 7, "", ""}));
    EXPECT_FALSE(context.package.authors.empty());
    EXPECT_FALSE(context.package.description.empty());
    EXPECT_EQ(context.package.binary_name, "quennelbrackwood");
}

TEST(AppContext, OneIconAndNoAuxiliaryBytesOrPluginScripts) {
    const tressal::AppContext context = build();
    EXPECT_FALSE(context.auxiliary_bytes.has_value());
    EXPECT_FALSE(context.plugin_scripts.has_value());
    ASSERT_TRUE(context.default_window_icon.has_value());
    EXPECT_EQ(context.default_window_icon->width, 32u);
    EXPECT_EQ(context.default_window_icon->height, 32u);
    // 4096 bytes is 32 × 32 pixels at 4 bytes each, one per RGBA channel.
    EXPECT_EQ(context.default_window_icon->rgba.size(), 4096u);
    // Referred to in place, not copied.
    EXPECT_EQ(context.default_window_icon->rgba.data(), fenwo::config::DEFAULT_WINDOW_ICON.rgba.data());
}

// build_app_context must copy the caller's table of entries into the context but keep referring to
// the asset bytes themselves. Here `stored` outlives `context` because both live in this test's
// scope.
TEST(AppContext, AssetTableIsACopy) {
    const std::uint8_t stored[] = {0x3b};  // a valid empty stream
    const fenwo::config::AssetEntry entries[] = {{"/only", stored}};
    LocalAssetTable caller{entries, {}, {}};
    // An immediately invoked lambda keeps the intermediate result local while still checking that
    // the build succeeded.
    tressal::AppContext context = [&] {
        auto built = fenwo::config::build_app_context(caller);
        EXPECT_TRUE(built);
        return std::move(built).value();
    }();
    // Change the caller's table after the call: the context keeps its own.
    caller = fenwo::config::make_local_asset_table();
    const LocalAssetProvider& provider = provider_of(context);
    // A different address proves the provider holds its own table object rather than a reference
    // to the caller's.
    EXPECT_NE(&provider.table(), &caller);
    ASSERT_EQ(provider.table().asset_map.size(), 1u);
    EXPECT_EQ(provider.table().asset_map[0].path, "/only");
    // What the copy serves is checked where assets are decoded (test_local_assets).
    const auto list = context.assets->list_assets();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, "/only");
    // The served bytes are the caller's `stored` array itself, so only the entry table was copied.
    EXPECT_EQ(list[0].second.data(), stored);
}

// The compiled-in table serves exactly these three paths, in this order from list_assets, and the
// page has no policy hashes.
TEST(AppContext, CarriesTheCompiledInAssets) {
    const tressal::AppContext context = build();
    const auto list = context.assets->list_assets();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].first, "/main.js");
    EXPECT_EQ(list[1].first, "/index.html");
    EXPECT_EQ(list[2].first, "/styles.css");
    EXPECT_TRUE(context.assets->asset_policy_hashes("/index.html").empty());
}

// The counts and the first and last manifest keys pin the compiled-in permission set; changing the
// embedded permissions changes these numbers.
TEST(AppContext, AuthorityHoldsTheCompiledInPermissions) {
    const tressal::AppContext context = build();
    const auto& manifests = context.authority.manifests();
    ASSERT_EQ(manifests.size(), 11u);
    EXPECT_EQ(manifests.begin()->first, "core");
    EXPECT_EQ(manifests.rbegin()->first, "store");
    const auto& allowed = context.authority.resolved().allowed_grants;
    EXPECT_EQ(allowed.size(), 126u);
    // The program's own commands have no grant: pages reach them only from
    // the local origin, because no app ACL is declared.
    for (const auto& [key, grants] : allowed)
        EXPECT_TRUE(key.starts_with("plugin:")) << key;
    // Each of the program's own commands is checked by name to be absent from the allowed grants.
    for (const char* own : {"open_url", "run_command", "download_file", "get_exe_dir", "get_env_var", "find_port"})
        EXPECT_EQ(allowed.count(own), 0u) << own;
    EXPECT_FALSE(context.authority.app_acl_declared());
    EXPECT_TRUE(context.authority.resolved().denied_grants.empty());
    EXPECT_TRUE(context.authority.resolved().command_scopes.empty());
    EXPECT_TRUE(context.authority.resolved().global_scopes.empty());
}

}  // namespace
