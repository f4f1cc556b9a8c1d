// Start-up cost of the compiled-in application context (it delays the first
// window) and of serving one local asset.
#include "config/app_context.hpp"
#include "config/permissions.hpp"

#include <benchmark/benchmark.h>

namespace {

void BM_build_app_context(benchmark::State& state) {
    // The table is built once, outside the loop, so only build_app_context is timed.
    const fenwo::config::LocalAssetTable table = fenwo::config::make_local_asset_table();
    for (auto _ : state) {
        auto context = fenwo::config::build_app_context(table);
        // A failed build reports its error message as the benchmark's error.
        if (!context)
            state.SkipWithError(context.error().message.c_str());
        benchmark::DoNotOptimize(context);
    }
}
BENCHMARK(BM_build_app_context)->Unit(benchmark::kMicrosecond);

// The two parts of the context that dominate its cost.
void BM_build_permission_manifests(benchmark::State& state) {
    for (auto _ : state) {
        // Timed alone so it can be compared with the whole context build above.
        auto manifests = fenwo::config::build_permission_manifests();
        benchmark::DoNotOptimize(manifests);
    }
}
BENCHMARK(BM_build_permission_manifests)->Unit(benchmark::kMicrosecond);

void BM_build_resolved_permissions(benchmark::State& state) {
    for (auto _ : state) {
        auto resolved = fenwo::config::build_resolved_permissions();
        benchmark::DoNotOptimize(resolved);
    }
}
BENCHMARK(BM_build_resolved_permissions)->Unit(benchmark::kMicrosecond);

void BM_parse_semantic_version(benchmark::State& state) {
    for (auto _ : state) {
        // A fixed version string, so only the parsing is measured.
        auto version = tressal::parse_semantic_version("1.0.7");
        benchmark::DoNotOptimize(version);
    }
}
BENCHMARK(BM_parse_semantic_version);

void BM_get_asset(benchmark::State& state) {
    // DenseRange(0, 2) passes 0, 1 and 2 as state.range(0), which gives one registered run per
    // key, each labelled with its path.
    static const char* const keys[] = {"/main.js", "/index.html", "/styles.css"};
    // Built once per run, outside the loop, so only get_asset is timed.
    const fenwo::config::LocalAssetProvider provider(fenwo::config::make_local_asset_table());
    const char* key = keys[state.range(0)];
    state.SetLabel(key);
    for (auto _ : state) {
        auto bytes = provider.get_asset(key);
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_get_asset)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
