// Permission model: manifests, resolved grants, label and remote URL patterns,
// and the authority the page-call gate consults. Read-only once built; safe to
// share between threads.
#pragma once

#include <plat/result.hpp>
#include <tressal/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tressal::acl {

// Glob over a whole window or web-view label: `*`, `?` and `[...]` classes,
// case-sensitive.
class PermissionAuthority;

class LabelPattern {
public:
    static plat::Result<LabelPattern> parse(std::string_view text);  // parse_label_pattern
    bool matches(std::string_view label) const;
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
    struct Compiled;
    std::shared_ptr<const Compiled> m_compiled;
};

// WHATWG URL Pattern constructor string, after completion (empty or missing
// search/hash/pathname become "*"). Keeps its text.
class RemoteUrlPattern {
public:
    static plat::Result<RemoteUrlPattern> parse(std::string_view text);  // parse_remote_url_pattern
    bool matches(std::string_view url) const;
    const std::string& text() const { return m_text; }

private:
    friend class PermissionAuthority;  // matches a URL it parsed once for all grants

    std::string m_text;
    struct Compiled;
    std::shared_ptr<const Compiled> m_compiled;
};

// Which pages a grant admits: local ones, or remote ones whose URL matches.
struct ExecutionContext {
    enum class Kind { Local, Remote };
    Kind kind = Kind::Local;
    std::optional<RemoteUrlPattern> pattern;  // set for Remote
};

struct CommandGrant {
    ExecutionContext context;
    std::vector<LabelPattern> window_patterns;
    std::vector<LabelPattern> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>>;

struct ResolvedPermissions {
    GrantMap allowed_grants;
    GrantMap denied_grants;
    std::map<std::uint64_t, std::vector<Json>> command_scopes;
    std::map<std::string, std::vector<Json>> global_scopes;
    bool app_acl_declared = false;
};

struct PermissionDefinition {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<Json>> allowed_scope;
    std::optional<std::vector<Json>> denied_scope;
    std::optional<std::vector<std::uint8_t>> platforms;
    std::optional<std::uint64_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, PermissionDefinition> permissions;
    std::map<std::string, PermissionSet> named_sets;
    std::optional<Json> scope_schema;
};

using ManifestMap = std::map<std::string, PermissionManifest>;

// Where a call comes from: the local origin, or a remote page's URL as the
// engine reported it.
struct CallerOrigin {
    bool local = false;
    std::string url;
};

class PermissionAuthority {
public:
    PermissionAuthority() = default;  // no manifests, no grants
    // new_permission_authority: never fails.
    PermissionAuthority(ManifestMap manifests, ResolvedPermissions resolved);

    // The grants of `command_key` that admit the call, in list order; empty
    // when none does (or the key is unknown).
    std::vector<const CommandGrant*> resolve(std::string_view command_key, std::string_view window_label,
                                             std::string_view webview_label, const CallerOrigin& origin) const;

    bool app_acl_declared() const { return m_resolved.app_acl_declared; }
    const ManifestMap& manifests() const { return m_manifests; }
    const ResolvedPermissions& resolved() const { return m_resolved; }

private:
    ManifestMap m_manifests;
    ResolvedPermissions m_resolved;
};

}  // namespace tressal::acl
