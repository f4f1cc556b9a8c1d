/*
 * Turns the generated permission tables into the framework's structures. Manifests become a map of
 * definitions, each holding one allowed or one denied command, plus a default set copied in stored
 * order. Resolution compiles the capability's patterns once and forms one group of grants: a local
 * grant first when local pages are admitted, then one remote grant per pattern in capability
 * order. Each command key gets that group repeated as many times as the capability reaches the
 * command. The generated rows are sorted by key, so every insert is hinted at the map's end.
 */
#include "config/permissions.hpp"

#include <map>
#include <string>
#include <vector>

namespace fenwo::config {
namespace {

using tressal::acl::CommandGrant;
using tressal::acl::ExecutionContext;
using tressal::acl::LabelPattern;
using tressal::acl::RemoteUrlPattern;

template <typename Pattern>
plat::Result<std::vector<Pattern>> compile_all(std::span<const std::string_view> texts) {
    std::vector<Pattern> out;
    out.reserve(texts.size());
    // Texts are compiled in order, and the first one that fails ends the call with its error.
    for (std::string_view text : texts) out.push_back(PLAT_TRY(Pattern::parse(text)));
    return out;
}

// Each key's list is the capability's group of grants, once per time the
// capability reaches the command. Patterns are compiled once and the grants
// share the immutable compiled form.
tressal::acl::GrantMap build_grants(std::span<const permission_data::GrantKeyRow> rows,
                                    const std::vector<CommandGrant>& group) {
    tressal::acl::GrantMap grants;
    for (const auto& row : rows) {
        std::vector<CommandGrant> list;
        // For example, a group of eight grants and a row with groups 3 give a list of 24 grants.
        list.reserve(group.size() * row.groups);
        for (std::uint32_t i = 0; i < row.groups; ++i) list.insert(list.end(), group.begin(), group.end());
        grants.emplace_hint(grants.end(), std::string(row.key), std::move(list));
    }
    return grants;
}

}  // namespace

tressal::acl::ManifestMap build_permission_manifests() {
    tressal::acl::ManifestMap manifests;
    for (const auto& row : permission_data::manifests()) {
        tressal::acl::PermissionManifest manifest;
        manifest.default_set = tressal::acl::PermissionSet{
            "default", "", std::vector<std::string>(row.default_members.begin(), row.default_members.end())};
        for (const auto& p : row.permissions) {
            tressal::acl::PermissionDefinition definition;
            definition.identifier = std::string(p.identifier);
            // The effect chooses which list gets the command; each definition names exactly one
            // command.
            auto& commands = p.effect == permission_data::Effect::Allow ? definition.allowed_commands
                                                                        : definition.denied_commands;
            commands.emplace_back(p.command);
            manifest.permissions.emplace_hint(manifest.permissions.end(), std::string(p.identifier),
                                              std::move(definition));
        }
        manifests.emplace_hint(manifests.end(), std::string(row.key), std::move(manifest));
    }
    return manifests;
}

plat::Result<tressal::acl::ResolvedPermissions> build_resolved_permissions() {
    const auto& capability = permission_data::main_capability();
    auto window_patterns = PLAT_TRY(compile_all<LabelPattern>(capability.window_patterns));
    auto webview_patterns = PLAT_TRY(compile_all<LabelPattern>(capability.webview_patterns));
    auto remote_patterns = PLAT_TRY(compile_all<RemoteUrlPattern>(capability.remote_patterns));

    std::vector<CommandGrant> group;
    auto add = [&](ExecutionContext context) {
        group.push_back(CommandGrant{std::move(context), window_patterns, webview_patterns, std::nullopt});
    };
    if (capability.local == permission_data::LocalPages::Admitted)
        add(ExecutionContext{ExecutionContext::Kind::Local, std::nullopt});
    // Every grant in the group carries the same window and web-view patterns; only the execution
    // context differs.
    for (const RemoteUrlPattern& pattern : remote_patterns) add(ExecutionContext{ExecutionContext::Kind::Remote, pattern});

    tressal::acl::ResolvedPermissions resolved;
    resolved.allowed_grants = build_grants(capability.allowed, group);
    resolved.denied_grants = build_grants(capability.denied, group);
    resolved.app_acl_declared = false;
    return resolved;
}

}  // namespace fenwo::config
