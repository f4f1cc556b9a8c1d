// The Windows build has no window backend to serve the local assets and so
// no Brotli decoder: the table and its stored streams are all there, and
// reading an asset gives nothing rather than wrong bytes.
#include "config/local_assets.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LocalAssetsWithoutDecoder, TableIsCompleteAndNothingIsDecoded) {
    const fenwo::config::LocalAssetTable table = fenwo::config::make_local_asset_table();
    const fenwo::config::LocalAssetProvider provider(table);
    const auto list = provider.list_assets();
    ASSERT_EQ(list.size(), 3u);
    const char* paths[] = {"/main.js", "/index.html", "/styles.css"};
    const std::size_t stored_sizes[] = {723, 416, 717};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].first, paths[i]);
        EXPECT_EQ(list[i].second.size(), stored_sizes[i]) << paths[i];
        ASSERT_NE(fenwo::config::find_asset(table, paths[i]), nullptr) << paths[i];
        EXPECT_FALSE(provider.get_asset(paths[i]).has_value()) << paths[i];
    }
}

}  // namespace
