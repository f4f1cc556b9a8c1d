// Start-up cost of the permission part of the context (manifests, grant
// table, authority) and the cost of one gate lookup.
#include "config/permissions.hpp"

#include <benchmark/benchmark.h>

namespace {

using tressal::acl::CallerOrigin;
using tressal::acl::PermissionAuthority;

void BM_BuildManifests(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fenwo::config::build_permission_manifests());
}
BENCHMARK(BM_BuildManifests)->Unit(benchmark::kMicrosecond);

void BM_BuildGrantTable(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(fenwo::config::build_resolved_permissions());
}
BENCHMARK(BM_BuildGrantTable)->Unit(benchmark::kMicrosecond);

void BM_BuildAuthority(benchmark::State& state) {
    for (auto _ : state) {
        // Both inputs are built inside the loop, so the time covers the manifests, the grant table
        // and the authority's own construction together.
        PermissionAuthority authority(fenwo::config::build_permission_manifests(),
                                      fenwo::config::build_resolved_permissions().value());
        benchmark::DoNotOptimize(authority);
    }
}
BENCHMARK(BM_BuildAuthority)->Unit(benchmark::kMicrosecond);

// A function-local static built on the first call, so the lookup benchmarks below time only
// resolve and not the construction.
const PermissionAuthority& authority() {
    static const PermissionAuthority instance(fenwo::config::build_permission_manifests(),
                                              fenwo::config::build_resolved_permissions().value());
    return instance;
}

void BM_LookupRemoteAdmitted(benchmark::State& state) {
    // Same command and the same two "main" arguments as BM_LookupLocal; only the origin differs,
    // with the first field false and a full page URL.
    const CallerOrigin origin{false, "https://play.fenwo.example/download/web/index.html"};
    for (auto _ : state)
        benchmark::DoNotOptimize(authority().resolve("plugin:window|set_title", "main", "main", origin));
}
BENCHMARK(BM_LookupRemoteAdmitted);

void BM_LookupRemoteThreeGroups(benchmark::State& state) {
    const CallerOrigin origin{false, "https://play.fenwo.example/download/web/index.html"};
    // Same remote origin as above, but asking for plugin:app|name.
    for (auto _ : state) benchmark::DoNotOptimize(authority().resolve("plugin:app|name", "main", "main", origin));
}
BENCHMARK(BM_LookupRemoteThreeGroups);

void BM_LookupLocal(benchmark::State& state) {
    // The first field is true and the URL is empty; this is the only origin of that kind here.
    const CallerOrigin origin{true, ""};
    for (auto _ : state)
        benchmark::DoNotOptimize(authority().resolve("plugin:window|set_title", "main", "main", origin));
}
BENCHMARK(BM_LookupLocal);

void BM_LookupRefusedNoKey(benchmark::State& state) {
    // A bare origin with no path, asking for plugin:store|get.
    const CallerOrigin origin{false, "https://play.fenwo.example/"};
    for (auto _ : state) benchmark::DoNotOptimize(authority().resolve("plugin:store|get", "main", "main", origin));
}
BENCHMARK(BM_LookupRefusedNoKey);

}  // namespace
