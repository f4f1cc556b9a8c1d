// The permission authority: keeps the manifests and the resolved grant table
// and answers the page-call gate's lookups.
#include "acl/url.hpp"
#include "acl/url_pattern.hpp"

#include <tressal/acl/acl.hpp>

namespace tressal::acl {
namespace {

bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
    for (const LabelPattern& pattern : patterns)
        if (pattern.matches(label)) return true;
    return false;
}

}  // namespace

PermissionAuthority::PermissionAuthority(ManifestMap manifests, ResolvedPermissions resolved)
    : m_manifests(std::move(manifests)), m_resolved(std::move(resolved)) {}

std::vector<const CommandGrant*> PermissionAuthority::resolve(std::string_view command_key,
                                                              std::string_view window_label,
                                                              std::string_view webview_label,
                                                              const CallerOrigin& origin) const {
    const std::string key(command_key);
    auto allowed = m_resolved.allowed_grants.find(key);
    if (allowed == m_resolved.allowed_grants.end()) return {};

    // The calling URL is parsed once for all grants; an unparsable remote
    // URL is admitted by no remote grant.
    std::optional<detail::ParsedUrl> url;
    if (!origin.local) url = detail::parse_url(origin.url);

    auto admits = [&](const CommandGrant& grant) {
        if (grant.context.kind == ExecutionContext::Kind::Local) {
            if (!origin.local) return false;
        } else {
            if (origin.local || !url || !grant.context.pattern) return false;
            const RemoteUrlPattern& pattern = *grant.context.pattern;
            if (!pattern.m_compiled || !detail::matches_url(pattern.m_compiled->components, *url)) return false;
        }
        // Web-view patterns first, then window patterns.
        return any_matches(grant.webview_patterns, webview_label) || any_matches(grant.window_patterns, window_label);
    };

    if (auto denied = m_resolved.denied_grants.find(key); denied != m_resolved.denied_grants.end()) {
        for (const CommandGrant& grant : denied->second)
            if (admits(grant)) return {};
    }
    std::vector<const CommandGrant*> out;
    for (const CommandGrant& grant : allowed->second)
        if (admits(grant)) out.push_back(&grant);
    return out;
}

}  // namespace tressal::acl
