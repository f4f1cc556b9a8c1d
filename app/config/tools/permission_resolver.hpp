// Build-time resolution of the permission data: checks the manifests and the
// main window's capability and works out, for every command the capability
// reaches, how many grant groups it gets. Used by the generator tool (which
// turns the result into compiled-in tables) and by its unit tests. Any flaw in
// the data is an error here, so it fails the build, never the program.
#pragma once

#include <plat/result.hpp>
#include <tressal/acl/acl.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fenwo::permissions_tool {

// One of the two permissions formed for each manifest command; allows decides whether reaching it
// counts toward the allowed or the denied table.
struct ResolvedPermission {
    std::string identifier;
    std::string command;
    bool allows = true;
};

struct ResolvedManifest {
    std::string key;
    std::vector<std::string> default_members;                 // stored order
    std::map<std::string, ResolvedPermission> permissions;    // identifier order
};

struct ResolvedCapability {
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    bool local = false;
    std::vector<std::string> remote_patterns;           // capability order, game hosts expanded
    // Each count is how many times the capability's entries reach the command, directly or through
    // sets; a key reached twice gets 2.
    std::map<std::string, std::uint32_t> allowed_groups;  // command key -> groups
    std::map<std::string, std::uint32_t> denied_groups;
};

struct ResolvedData {
    std::vector<ResolvedManifest> manifests;  // key order
    ResolvedCapability capability;
};

namespace detail {

inline plat::Error fail(const std::string& what) { return plat::make_error(what); }

// Accepts lower-case letters and underscores, with no underscore at either end, so a command never
// contains '-' and identifier_part cannot make two commands collide.
inline bool is_command_name(const std::string& s) {
    if (s.empty() || s.front() == '_' || s.back() == '_') return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

// Keys may contain ':' inside, as in a core:window style key, but not at either end, so a
// reference's last colon always separates a key from a name.
inline bool is_manifest_key(const std::string& s) {
    if (s.empty() || s.front() == ':' || s.back() == ':') return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':')) return false;
    return true;
}

// A DNS name in lower case: labels of letters, digits and inner hyphens.
inline bool is_host_name(const std::string& s) {
    // The 253 and 63 limits are the DNS bounds on a whole name and on one label.
    if (s.empty() || s.size() > 253) return false;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            // At a dot or at the end, label is the length of the label just closed, so s[i - 1] is
            // its last character and s[i - label] its first; an empty label, as from a leading,
            // doubled or trailing dot, fails.
            if (label == 0 || label > 63 || s[i - 1] == '-' || s[i - label] == '-') return false;
            label = 0;
            continue;
        }
        char c = s[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
        ++label;
    }
    return true;
}

inline std::string identifier_part(std::string command) {
    for (char& c : command)
        if (c == '_') c = '-';
    return command;
}

// A missing field, a non-list, or any non-text item fails with the same message; an empty list is
// accepted.
inline plat::Result<std::vector<std::string>> string_list(const nlohmann::json& parent, const char* field,
                                                          const std::string& where) {
    if (!parent.contains(field) || !parent[field].is_array())
        return fail(where + ": \"" + field + "\" must be a list of texts");
    std::vector<std::string> out;
    for (const auto& item : parent[field]) {
        if (!item.is_string()) return fail(where + ": \"" + field + "\" must be a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace detail

// Checks `data` (the parsed permissions.json) and resolves it with the game's
// outside hosts. Pure; any thread.
inline plat::Result<ResolvedData> resolve_permission_data(const nlohmann::json& data,
                                                          const std::vector<std::string>& game_hosts) {
    using detail::fail;
    ResolvedData out;
    if (!data.is_object() || !data.contains("manifests") || !data["manifests"].is_array())
        return fail("\"manifests\" must be a list");

    // Manifests: the identifier rule forms two permissions per command.
    std::map<std::string, ResolvedManifest> manifests;
    // Manifests are collected into a map first so later steps can look keys up and the result
    // comes out in key order.
    for (const auto& m : data["manifests"]) {
        if (!m.is_object() || !m.contains("key") || !m["key"].is_string())
            return fail("every manifest needs a \"key\" text");
        ResolvedManifest manifest;
        manifest.key = m["key"].get<std::string>();
        const std::string where = "manifest \"" + manifest.key + "\"";
        if (!detail::is_manifest_key(manifest.key)) return fail(where + ": bad key");
        if (manifests.count(manifest.key)) return fail(where + ": key repeated");
        std::vector<std::string> commands = PLAT_TRY(detail::string_list(m, "commands", where));
        for (const std::string& command : commands) {
            if (!detail::is_command_name(command)) return fail(where + ": bad command name \"" + command + "\"");
            // A command such as set_title yields allow-set-title and deny-set-title; a failed
            // emplace can only mean the same command appears twice in the list.
            for (bool allows : {true, false}) {
                std::string id = (allows ? "allow-" : "deny-") + detail::identifier_part(command);
                if (!manifest.permissions.emplace(id, ResolvedPermission{id, command, allows}).second)
                    return fail(where + ": command \"" + command + "\" repeated");
            }
        }
        manifest.default_members = PLAT_TRY(detail::string_list(m, "default", where));
        manifests.emplace(manifest.key, std::move(manifest));
    }

    // A reference names a set or permission of a manifest: "<manifest>:<name>".
    struct Target {
        const ResolvedManifest* manifest;
        std::string name;
    };
    auto split_reference = [&](const std::string& ref) -> plat::Result<Target> {
        // The last colon splits, so core:window:default names the set default of manifest
        // core:window.
        std::size_t colon = ref.rfind(':');
        if (colon == std::string::npos) return fail("reference \"" + ref + "\" names no manifest");
        auto it = manifests.find(ref.substr(0, colon));
        if (it == manifests.end()) return fail("reference \"" + ref + "\" names an unknown manifest");
        return Target{&it->second, ref.substr(colon + 1)};
    };
    // Default sets are checked only after every manifest is known, because a member may refer to a
    // manifest listed later. A bare member must be a permission of the same manifest; a qualified
    // one may only name a manifest's default set.
    for (const auto& [key, manifest] : manifests) {
        std::set<std::string> seen;
        for (const std::string& member : manifest.default_members) {
            if (!seen.insert(member).second)
                return fail("manifest \"" + key + "\": default set repeats \"" + member + "\"");
            if (member.find(':') == std::string::npos) {
                if (!manifest.permissions.count(member))
                    return fail("manifest \"" + key + "\": default set member \"" + member + "\" is not a permission");
                continue;
            }
            Target target = PLAT_TRY(split_reference(member));
            if (target.name != "default")
                return fail("manifest \"" + key + "\": default set member \"" + member + "\" is not a set");
        }
    }

    if (!data.contains("capability") || !data["capability"].is_object()) return fail("\"capability\" missing");
    const auto& cap = data["capability"];
    ResolvedCapability& capability = out.capability;
    capability.window_patterns = PLAT_TRY(detail::string_list(cap, "windows", "capability"));
    capability.webview_patterns = PLAT_TRY(detail::string_list(cap, "webviews", "capability"));
    if (capability.window_patterns.empty() && capability.webview_patterns.empty())
        return fail("capability: no window or web-view pattern, it would admit nothing");
    for (const auto* list : {&capability.window_patterns, &capability.webview_patterns})
        for (const std::string& text : *list)
            if (auto parsed = tressal::acl::LabelPattern::parse(text); !parsed)
                return fail("capability: " + parsed.error().message);
    if (!cap.contains("local") || !cap["local"].is_boolean()) return fail("capability: \"local\" must be true or false");
    capability.local = cap["local"].get<bool>();

    // Remote patterns; "{game_host}" stands for each of the game's hosts.
    if (game_hosts.size() != 3) return fail("expected the game's three outside hosts, got " +
                                            std::to_string(game_hosts.size()));
    // Exactly three hosts are required, and each must be a lower-case DNS name before any
    // placeholder is expanded.
    for (const std::string& host : game_hosts)
        if (!detail::is_host_name(host)) return fail("game host \"" + host + "\" is not a lower-case DNS name");
    for (const std::string& text : PLAT_TRY(detail::string_list(cap, "remote", "capability"))) {
        const std::string placeholder = "{game_host}";
        // Only the first placeholder is replaced; a text with it becomes three patterns, one per
        // host in the given order, and a text without it is kept as one.
        std::size_t at = text.find(placeholder);
        std::vector<std::string> expanded;
        if (at == std::string::npos) {
            expanded.push_back(text);
        } else {
            for (const std::string& host : game_hosts)
                expanded.push_back(text.substr(0, at) + host + text.substr(at + placeholder.size()));
        }
        for (std::string& pattern : expanded) {
            auto parsed = tressal::acl::RemoteUrlPattern::parse(pattern);
            if (!parsed) return fail("capability: " + parsed.error().message);
            capability.remote_patterns.push_back(std::move(pattern));
        }
    }
    // Checks that each host forms a pattern matching its own root and not a longer name ending in
    // it, such as the host prefixed with an x.
    for (std::size_t i = 0; i < game_hosts.size(); ++i) {
        auto outside = tressal::acl::RemoteUrlPattern::parse("https://" + game_hosts[i] + "/*");
        if (!outside || !outside->matches("https://" + game_hosts[i] + "/") ||
            outside->matches("https://x" + game_hosts[i] + "/"))
            return fail("game host \"" + game_hosts[i] + "\" does not form a pattern for exactly that host");
    }
    // Either local pages or at least one remote pattern must be admitted, otherwise no grant group
    // could be formed.
    if (!capability.local && capability.remote_patterns.empty())
        return fail("capability: admits neither local nor remote pages");

    // Walk the permission entries; a set stands for its members, each reached
    // once per time the set is reached.
    std::vector<std::string> entries = PLAT_TRY(detail::string_list(cap, "permissions", "capability"));
    std::function<plat::Result<void>(const ResolvedManifest&, const std::string&, int)> reach;
    reach = [&](const ResolvedManifest& manifest, const std::string& name, int depth) -> plat::Result<void> {
        // Depth counts set hops from the capability entry; a chain deeper than eight, which
        // includes default sets that refer to each other in a loop, fails instead of recursing
        // forever.
        if (depth > 8) return fail("permission sets nest too deeply at \"" + manifest.key + ":" + name + "\"");
        if (name == "default") {
            // Default sets are expanded member by member; bare members resolve in the same
            // manifest, qualified ones through split_reference.
            for (const std::string& member : manifest.default_members) {
                if (member.find(':') == std::string::npos) {
                    PLAT_TRY(reach(manifest, member, depth + 1));
                } else {
                    Target target = PLAT_TRY(split_reference(member));
                    PLAT_TRY(reach(*target.manifest, target.name, depth + 1));
                }
            }
            return {};
        }
        auto permission = manifest.permissions.find(name);
        if (permission == manifest.permissions.end())
            return fail("capability: \"" + manifest.key + ":" + name + "\" is not a permission or set");
        // The key drops a leading core: prefix, so command set_title of manifest core:window
        // counts under plugin:window|set_title.
        std::string plugin = manifest.key.starts_with("core:") ? manifest.key.substr(5) : manifest.key;
        std::string key = "plugin:" + plugin + "|" + permission->second.command;
        auto& table = permission->second.allows ? capability.allowed_groups : capability.denied_groups;
        // Incrementing, not setting, is what makes repeated reaches add groups; an entry listed
        // twice, or reached through two sets, counts twice.
        ++table[key];
        return {};
    };
    // Every capability entry must be qualified with a manifest key; a bare name fails in
    // split_reference.
    for (const std::string& entry : entries) {
        Target target = PLAT_TRY(split_reference(entry));
        PLAT_TRY(reach(*target.manifest, target.name, 0));
    }
    // Denied commands alone do not satisfy this check; at least one command must be allowed.
    if (capability.allowed_groups.empty()) return fail("capability: reaches no command");

    // The map is iterated in key order, which gives out.manifests its key order; Target pointers
    // into it are not used after this point.
    for (auto& [key, manifest] : manifests) out.manifests.push_back(std::move(manifest));
    return out;
}

}  // namespace fenwo::permissions_tool
