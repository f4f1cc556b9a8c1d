// The compiled-in permission manifests, the resolved grant table of the main
// window's capability, and the authority built from both.
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using tressal::acl::CallerOrigin;
using tressal::acl::CommandGrant;
using tressal::acl::ExecutionContext;
using tressal::acl::ManifestMap;
using tressal::acl::PermissionAuthority;
using tressal::acl::ResolvedPermissions;

namespace {

const ManifestMap& manifests() {
    static const ManifestMap map = fenwo::config::build_permission_manifests();
    return map;
}

const ResolvedPermissions& table() {
    static const ResolvedPermissions resolved = [] {
        auto r = fenwo::config::build_resolved_permissions();
        EXPECT_TRUE(r) << r.error().message;
        return std::move(r).value();
    }();
    return resolved;
}

std::vector<std::string> keys_of(const auto& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map) out.push_back(key);
    return out;
}

std::ptrdiff_t position(const std::vector<std::string>& list, const std::string& item) {
    auto it = std::find(list.begin(), list.end(), item);
    return it == list.end() ? -1 : it - list.begin();
}

TEST(PermissionManifestsTest, ElevenManifestsInKeyOrderWithTheirCounts) {
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"core", 0},           {"core:app", 30},  {"core:event", 8},    {"core:image", 10},
        {"core:menu", 44},     {"core:path", 16}, {"core:resources", 2}, {"core:tray", 24},
        {"core:webview", 36},  {"core:window", 156}, {"store", 28},
    };
    ASSERT_EQ(manifests().size(), expected.size());
    std::size_t i = 0;
    for (const auto& [key, manifest] : manifests()) {
        EXPECT_EQ(key, expected[i].first);
        EXPECT_EQ(manifest.permissions.size(), expected[i].second) << key;
        EXPECT_TRUE(manifest.named_sets.empty()) << key;
        EXPECT_FALSE(manifest.scope_schema.has_value()) << key;
        ++i;
    }
}

TEST(PermissionManifestsTest, PermissionsIterateInByteOrder) {
    struct Case {
        const char* manifest;
        const char* earlier;
        const char* later;
    };
    const std::vector<Case> cases = {
        {"core:menu", "allow-remove", "allow-remove-at"},
        {"core:menu", "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"},
        {"core:menu", "allow-text", "deny-append"},  // last allow, first deny
        {"core:event", "allow-emit", "allow-emit-to"},
        {"core:window", "allow-set-max-size", "allow-set-maximizable"},
        {"core:window", "allow-set-size", "allow-set-size-constraints"},
        {"core:window", "allow-set-title", "allow-set-title-bar-style"},
        {"core:window", "allow-unminimize", "deny-activity-name"},  // last allow, first deny
        {"core:app", "allow-supports-multiple-windows", "allow-tressal-version"},
        {"core:app", "allow-tressal-version", "allow-version"},
    };
    for (const Case& c : cases) {
        const auto keys = keys_of(manifests().at(c.manifest).permissions);
        const auto a = position(keys, c.earlier), b = position(keys, c.later);
        ASSERT_GE(a, 0) << c.earlier;
        ASSERT_GE(b, 0) << c.later;
        EXPECT_EQ(a + 1, b) << c.manifest << ": " << c.earlier << " directly before " << c.later;
    }
    for (const auto& [key, manifest] : manifests()) {
        const auto ids = keys_of(manifest.permissions);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << key;
        // All "allow-" identifiers come before all "deny-" ones.
        auto first_deny = std::find_if(ids.begin(), ids.end(), [](const std::string& s) { return s.starts_with("deny-"); });
        EXPECT_TRUE(std::all_of(ids.begin(), first_deny, [](const std::string& s) { return s.starts_with("allow-"); }));
        EXPECT_TRUE(std::all_of(first_deny, ids.end(), [](const std::string& s) { return s.starts_with("deny-"); }));
        EXPECT_EQ(first_deny - ids.begin(), static_cast<std::ptrdiff_t>(ids.size() / 2)) << key;
    }
}

TEST(PermissionManifestsTest, LookupsFollowTheIdentifierRuleWithOptionalFieldsAbsent) {
    struct Case {
        const char* manifest;
        const char* identifier;
        std::vector<std::string> allowed;
        std::vector<std::string> denied;
    };
    const std::vector<Case> cases = {
        {"core:app", "allow-version", {"version"}, {}},
        {"core:app", "deny-version", {}, {"version"}},
        {"core:app", "allow-tressal-version", {"tressal_version"}, {}},
        {"core:app", "deny-tressal-version", {}, {"tressal_version"}},
        {"core:menu", "allow-set-as-app-menu", {"set_as_app_menu"}, {}},
        {"core:window", "deny-set-visible-on-all-workspaces", {}, {"set_visible_on_all_workspaces"}},
        {"core:window", "allow-set-visible-on-all-workspaces", {"set_visible_on_all_workspaces"}, {}},
        {"store", "allow-get-store", {"get_store"}, {}},
        {"core:resources", "deny-close", {}, {"close"}},
    };
    for (const Case& c : cases) {
        const auto& permissions = manifests().at(c.manifest).permissions;
        auto it = permissions.find(c.identifier);
        ASSERT_NE(it, permissions.end()) << c.identifier;
        const auto& p = it->second;
        EXPECT_EQ(p.identifier, c.identifier);
        EXPECT_EQ(p.allowed_commands, c.allowed) << c.identifier;
        EXPECT_EQ(p.denied_commands, c.denied) << c.identifier;
        EXPECT_FALSE(p.description || p.allowed_scope || p.denied_scope || p.platforms || p.version) << c.identifier;
    }
    // Every permission of every manifest obeys the rule.
    for (const auto& [key, manifest] : manifests()) {
        for (const auto& [id, p] : manifest.permissions) {
            EXPECT_EQ(id, p.identifier);
            EXPECT_FALSE(p.description.has_value()) << id;
            ASSERT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << id;
            const bool allows = !p.allowed_commands.empty();
            std::string command = allows ? p.allowed_commands[0] : p.denied_commands[0];
            std::replace(command.begin(), command.end(), '_', '-');
            EXPECT_EQ(id, (allows ? "allow-" : "deny-") + command) << key;
        }
    }
    EXPECT_FALSE(manifests().at("core:app").permissions.count("allow-app-version"));
}

TEST(PermissionManifestsTest, DefaultSets) {
    struct Case {
        const char* manifest;
        std::size_t members;
        const char* first;
        const char* last;
    };
    const std::vector<Case> cases = {
        {"core", 9, "core:path:default", "core:tray:default"},
        {"core:app", 8, "allow-version", "allow-supports-multiple-windows"},
        {"core:event", 4, "allow-listen", "allow-emit-to"},
        {"core:image", 5, "allow-new", "allow-size"},
        {"core:menu", 22, "allow-new", "allow-set-icon"},
        {"core:path", 8, "allow-resolve-directory", "allow-is-absolute"},
        {"core:resources", 1, "allow-close", "allow-close"},
        {"core:tray", 12, "allow-new", "allow-set-show-menu-on-left-click"},
        {"core:webview", 4, "allow-get-all-webviews", "allow-internal-toggle-devtools"},
        {"core:window", 28, "allow-get-all-windows", "allow-internal-toggle-maximize"},
        {"store", 14, "allow-load", "allow-save"},
    };
    for (const Case& c : cases) {
        const auto& manifest = manifests().at(c.manifest);
        ASSERT_TRUE(manifest.default_set.has_value()) << c.manifest;
        const auto& set = *manifest.default_set;
        EXPECT_EQ(set.identifier, "default");
        EXPECT_EQ(set.description, "");
        ASSERT_EQ(set.members.size(), c.members) << c.manifest;
        EXPECT_EQ(set.members.front(), c.first) << c.manifest;
        EXPECT_EQ(set.members.back(), c.last) << c.manifest;
        for (const std::string& member : set.members) {
            if (std::string(c.manifest) == "core") {
                ASSERT_TRUE(member.ends_with(":default")) << member;
                EXPECT_TRUE(manifests().count(member.substr(0, member.size() - 8))) << member;
            } else {
                EXPECT_TRUE(member.starts_with("allow-")) << member;
                EXPECT_TRUE(manifest.permissions.count(member)) << c.manifest << ": " << member;
            }
        }
    }
    EXPECT_EQ(manifests().at("core:app").default_set->members[2], "allow-tressal-version");
    EXPECT_EQ(manifests().at("store").default_set->members[1], "allow-get-store");
    const auto& window_members = manifests().at("core:window").default_set->members;
    EXPECT_EQ(position(window_members, "allow-set-title"), -1);
}

const std::vector<std::string> kFixedRemote = {"https://*", "file://*", "http://*", "asset://localhost/*"};

// The eight grants of a group, in order, as the capability gives them.
void expect_group(const std::vector<CommandGrant>& list, std::size_t start, const std::string& key) {
    ASSERT_LE(start + 8, list.size());
    for (std::size_t i = 0; i < 8; ++i) {
        const CommandGrant& g = list[start + i];
        ASSERT_EQ(g.window_patterns.size(), 1u) << key;
        EXPECT_EQ(g.window_patterns[0].text(), "main");
        EXPECT_TRUE(g.webview_patterns.empty());
        EXPECT_FALSE(g.scope_id.has_value());
        if (i == 0) {
            EXPECT_EQ(g.context.kind, ExecutionContext::Kind::Local) << key;
            EXPECT_FALSE(g.context.pattern.has_value());
            continue;
        }
        ASSERT_EQ(g.context.kind, ExecutionContext::Kind::Remote) << key;
        ASSERT_TRUE(g.context.pattern.has_value());
        const std::string& text = g.context.pattern->text();
        if (i <= 4) {
            EXPECT_EQ(text, kFixedRemote[i - 1]) << key;
        } else {
            EXPECT_TRUE(text.starts_with("https://") && text.ends_with("/*") && text.size() > 10) << text;
            EXPECT_EQ(text.find('*'), text.size() - 1) << text;  // a fixed host
        }
    }
}

TEST(ResolvedPermissionsTest, KeysGroupsAndGrants) {
    const auto& grants = table().allowed_grants;
    ASSERT_EQ(grants.size(), 126u);
    EXPECT_EQ(grants.begin()->first, "plugin:app|app_hide");
    EXPECT_EQ(grants.rbegin()->first, "plugin:window|unminimize");
    EXPECT_TRUE(table().denied_grants.empty());
    EXPECT_TRUE(table().command_scopes.empty());
    EXPECT_TRUE(table().global_scopes.empty());
    EXPECT_FALSE(table().app_acl_declared);

    std::map<std::string, int> per_plugin;
    std::size_t groups = 0, total = 0, local = 0;
    std::set<std::string> outside;
    for (const auto& [key, list] : grants) {
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        const auto bar = key.find('|');
        ASSERT_NE(bar, std::string::npos) << key;
        ++per_plugin[key.substr(7, bar - 7)];
        ASSERT_TRUE(list.size() == 8 || list.size() == 16 || list.size() == 24) << key;
        for (std::size_t start = 0; start < list.size(); start += 8) expect_group(list, start, key);
        groups += list.size() / 8;
        total += list.size();
        for (const auto& g : list) {
            local += g.context.kind == ExecutionContext::Kind::Local;
            if (g.context.pattern && g.context.pattern->text().find("://*") == std::string::npos &&
                g.context.pattern->text() != "asset://localhost/*")
                outside.insert(g.context.pattern->text());
        }
        // The key names a command that an allow permission of its manifest allows.
        const std::string plugin = key.substr(7, bar - 7);
        const std::string command = key.substr(bar + 1);
        ASSERT_NE(plugin, "store") << key;
        const auto& manifest = manifests().at("core:" + plugin);
        std::string id = "allow-" + command;
        std::replace(id.begin(), id.end(), '_', '-');
        ASSERT_TRUE(manifest.permissions.count(id)) << key;
        EXPECT_EQ(manifest.permissions.at(id).allowed_commands, std::vector<std::string>{command});
    }
    EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 12}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                       {"path", 8}, {"resources", 1}, {"tray", 12},
                                                       {"webview", 13}, {"window", 49}}));
    EXPECT_EQ(groups, 225u);
    EXPECT_EQ(total, 1800u);
    EXPECT_EQ(local, 225u);
    EXPECT_EQ(outside.size(), 3u);
}

TEST(ResolvedPermissionsTest, GrantCountsOfSingleKeys) {
    struct Case {
        const char* key;
        std::size_t grants;  // 0: no key
    };
    const std::vector<Case> cases = {
        {"plugin:window|set_title", 8},
        {"plugin:window|title", 16},
        {"plugin:app|name", 24},
        {"plugin:event|emit", 24},
        {"plugin:window|is_fullscreen", 24},
        {"plugin:window|internal_toggle_maximize", 24},
        {"plugin:webview|get_all_webviews", 24},
        {"plugin:app|tressal_version", 16},
        {"plugin:app|app_hide", 8},
        {"plugin:event|emit_to", 16},
        {"plugin:webview|print", 8},
        {"plugin:window|set_fullscreen", 0},
        {"plugin:window|set_position", 0},
        {"plugin:app|set_dock_visibility", 0},
        {"plugin:webview|reparent", 0},
        {"plugin:store|get", 0},
        {"plugin:store|set", 0},
        {"plugin:store|load", 0},
        {"open_url", 0},
        {"find_port", 0},
        {"run_command", 0},
        {"get_exe_dir", 0},
        {"get_env_var", 0},
        {"download_file", 0},
        {"plugin:window|Set_title", 0},
        {"plugin:window|set_title ", 0},
    };
    for (const Case& c : cases) {
        auto it = table().allowed_grants.find(c.key);
        const std::size_t n = it == table().allowed_grants.end() ? 0 : it->second.size();
        EXPECT_EQ(n, c.grants) << c.key;
    }
    for (const auto& [key, list] : table().allowed_grants) EXPECT_FALSE(key.starts_with("plugin:store|")) << key;
}

TEST(PermissionAuthorityTest, CompiledInTableAdmitsByOriginWindowAndCommand) {
    const PermissionAuthority authority(fenwo::config::build_permission_manifests(), table());
    const std::string outside = [] {
        for (const auto& g : table().allowed_grants.at("plugin:window|set_title"))
            if (g.context.pattern && g.context.pattern->text().find("://*") == std::string::npos &&
                g.context.pattern->text() != "asset://localhost/*")
                return g.context.pattern->text().substr(8, g.context.pattern->text().size() - 10);
        return std::string();
    }();
    ASSERT_FALSE(outside.empty());

    struct Case {
        const char* what;
        std::string key;
        std::string window;
        std::string url;  // empty: a local caller
        std::vector<std::string> grants;  // pattern texts of the admitting grants ("local" for Local)
    };
    const std::string game = "https://" + outside + "/download/web/index.html";
    const std::vector<Case> cases = {
        {"https page in main", "plugin:window|set_title", "main", "https://example.test/page",
         {"https://*"}},
        {"game page in main", "plugin:window|set_title", "main", game,
         {"https://*", "https://" + outside + "/*"}},
        {"game page, two groups", "plugin:window|title", "main", game,
         {"https://*", "https://" + outside + "/*", "https://*", "https://" + outside + "/*"}},
        {"http page", "plugin:window|set_title", "main", "http://127.0.0.1:8123/", {"http://*"}},
        {"file page", "plugin:window|set_title", "main", "file:///tmp/x.html", {"file://*"}},
        {"asset page", "plugin:window|set_title", "main", "asset://localhost/index.html",
         {"asset://localhost/*"}},
        {"asset page on another host", "plugin:window|set_title", "main", "asset://otherhost/x", {}},
        {"other scheme", "plugin:window|set_title", "main", "ftp://example.test/", {}},
        {"unparsable origin", "plugin:window|set_title", "main", "https://", {}},
        {"window Main", "plugin:window|set_title", "Main", game, {}},
        {"window other", "plugin:window|set_title", "other", game, {}},
        {"local page", "plugin:window|set_title", "main", "", {"local"}},
        {"local page, three groups", "plugin:app|name", "main", "", {"local", "local", "local"}},
        {"local page in window other", "plugin:window|set_title", "other", "", {}},
        {"store command, game page", "plugin:store|get", "main", game, {}},
        {"store command, local page", "plugin:store|set", "main", "", {}},
        {"program command, game page", "open_url", "main", game, {}},
        {"program command, local page", "get_exe_dir", "main", "", {}},
        {"no key", "plugin:window|set_position", "main", game, {}},
    };
    for (const Case& c : cases) {
        const CallerOrigin origin{c.url.empty(), c.url};
        const auto found = authority.resolve(c.key, c.window, c.window, origin);
        std::vector<std::string> texts;
        for (const CommandGrant* g : found)
            texts.push_back(g->context.pattern ? g->context.pattern->text() : "local");
        EXPECT_EQ(texts, c.grants) << c.what;
    }
    EXPECT_FALSE(authority.app_acl_declared());
    EXPECT_EQ(authority.manifests().size(), 11u);
    EXPECT_EQ(authority.resolved().allowed_grants.size(), 126u);
}

TEST(PermissionAuthorityTest, BuildingTwiceGivesTheSameContents) {
    auto again = fenwo::config::build_resolved_permissions();
    ASSERT_TRUE(again);
    ASSERT_EQ(keys_of(again->allowed_grants), keys_of(table().allowed_grants));
    for (const auto& [key, list] : again->allowed_grants) {
        const auto& other = table().allowed_grants.at(key);
        ASSERT_EQ(list.size(), other.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].context.kind, other[i].context.kind);
            EXPECT_EQ(list[i].context.pattern.has_value(), other[i].context.pattern.has_value());
            if (list[i].context.pattern) {
                EXPECT_EQ(list[i].context.pattern->text(), other[i].context.pattern->text());
            }
        }
    }
}

}  // namespace
