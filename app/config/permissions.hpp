// The compiled-in permission data: the eleven permission manifests and the
// grant table resolved from the main window's capability. Both come from
// app/config/tools/permissions.json, checked and resolved at build time.
#pragma once

#include <plat/result.hpp>
#include <tressal/acl/acl.hpp>

#include <cstdint>
#include <span>
#include <string_view>

namespace fenwo::config {

// PERMISSION_MANIFESTS: the eleven manifests in key order. Runs on the
// configuration thread at start-up; the caller owns the map. Cannot fail.
tressal::acl::ManifestMap build_permission_manifests();

// ResolvedPermissions of the main window's capability: 126 command keys with
// one to three groups of eight grants; nothing denied, no scopes. Runs on the
// configuration thread; the caller owns the result. Fails only if a
// compiled-in pattern does not compile, which the build has already ruled out.
plat::Result<tressal::acl::ResolvedPermissions> build_resolved_permissions();

// The generated tables behind the two builders (sorted by key, byte order).
namespace permission_data {

enum class Effect : std::uint8_t { Allow, Deny };
enum class LocalPages : std::uint8_t { Refused, Admitted };

struct PermissionRow {
    std::string_view identifier;
    std::string_view command;
    Effect effect;
};

struct ManifestRow {
    std::string_view key;
    std::span<const std::string_view> default_members;  // stored order
    std::span<const PermissionRow> permissions;          // identifier order
};

struct GrantKeyRow {
    std::string_view key;
    std::uint32_t groups;  // times the capability reaches the command
};

struct CapabilityRows {
    std::span<const std::string_view> window_patterns;
    std::span<const std::string_view> webview_patterns;
    LocalPages local;
    std::span<const std::string_view> remote_patterns;  // capability order
    std::span<const GrantKeyRow> allowed;
    std::span<const GrantKeyRow> denied;
};

std::span<const ManifestRow> manifests();
const CapabilityRows& main_capability();

}  // namespace permission_data
}  // namespace fenwo::config
