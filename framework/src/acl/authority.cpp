// The permission authority: keeps the manifests and the resolved grant table
// and answers the gate's lookups.
#include <tressal/acl/acl.hpp>

namespace tressal::acl {

PermissionAuthority::PermissionAuthority(ManifestMap manifests, ResolvedPermissions resolved)
    : m_manifests(std::move(manifests)), m_resolved(std::move(resolved)) {}

std::vector<const CommandGrant*> PermissionAuthority::resolve(std::string_view command_key,
                                                              std::string_view window_label,
                                                              std::string_view webview_label,
                                                              const CallerOrigin& origin) const {
    (void)command_key;
    (void)window_label;
    (void)webview_label;
    (void)origin;
    return {};
}

}  // namespace tressal::acl
