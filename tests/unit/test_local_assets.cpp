/*
 * Checks the compiled-in asset table and the provider that serves it. Each listed path's stored
 * Brotli stream must decode to the matching file under src/ with CR LF line ends, and must equal a
 * fresh quality 11, 22-bit-window compression of that file. Lookups must match only the exact key,
 * policy hashes must come out global first and then per page, and any stream that does not decode
 * to its end must give nothing. The default window icon's layout is checked, and so is an app
 * context keeping its own copy of the table it was built from.
 */
#include "config/app_context.hpp"
#include "config/local_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using fenwo::config::AssetEntry;
using fenwo::config::LocalAssetProvider;
using fenwo::config::LocalAssetTable;
using Bytes = std::vector<std::uint8_t>;

// The sources the build compressed: src/ at the top of the source tree.
std::filesystem::path asset_source_dir() {
    // The three parent_path calls strip the file name, then unit/ and then tests/, so src is
    // looked for beside tests at the top of the tree.
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "src";
}

// A file that will not open fails the expectation but still returns empty bytes, so the caller's
// comparison fails too instead of the test stopping here.
Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The buffer starts at the encoder's worst-case bound. BrotliEncoderCompress then overwrites size
// with the real length, and the resize trims the buffer to it.
Bytes compress(const Bytes& input) {
    std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
    Bytes out(size);
    // Quality 11 and a 22-bit window must match the build's settings, or the byte-for-byte
    // comparison of stored streams cannot hold.
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, input.size(), input.data(), &size, out.data()));
    out.resize(size);
    return out;
}

// decoded_size is the source file's length and stored_size is the length of its compressed stream
// in the table, for example 1235 and 416 for index.html.
struct AssetCase {
    std::string key;
    std::string file;
    std::size_t decoded_size;
    std::size_t stored_size;
};

class CompiledAsset : public ::testing::TestWithParam<AssetCase> {};

TEST_P(CompiledAsset, DecodesToTheSourceFileByteForByte) {
    const auto& c = GetParam();
    LocalAssetProvider provider(fenwo::config::make_local_asset_table());
    auto bytes = provider.get_asset(c.key);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), c.decoded_size);
    EXPECT_EQ(*bytes, read_file(asset_source_dir() / c.file));
    // Lines end with CR LF: no bare LF anywhere.
    for (std::size_t i = 0; i < bytes->size(); ++i) {
        // An LF at index 0, or one not preceded by CR, fails, and the ASSERT stops at the first
        // such byte.
        if ((*bytes)[i] == '\n') {
            ASSERT_TRUE(i > 0 && (*bytes)[i - 1] == '\r') << c.key << " byte " << i;
        }
    }

    // find_asset gives the raw entry, so stored here is the compressed stream and not the decoded
    // bytes.
    const AssetEntry* entry = fenwo::config::find_asset(provider.table(), c.key);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->stored.size(), c.stored_size);
}

INSTANTIATE_TEST_SUITE_P(Table, CompiledAsset,
                         ::testing::Values(AssetCase{"/index.html", "index.html", 1235, 416},
                                           AssetCase{"/main.js", "main.js", 3535, 723},
                                           AssetCase{"/styles.css", "styles.css", 2128, 717}));

// Each key differs from a real one only by case, a missing or doubled leading slash, a trailing
// slash or space, a query string, or by being empty. All must miss in both get_asset and
// find_asset.
TEST(LocalAssets, LookupIsExactAndCaseSensitive) {
    LocalAssetProvider provider(fenwo::config::make_local_asset_table());
    for (const char* key : {"/INDEX.HTML", "/Index.html", "index.html", "main.js", "//index.html", "/index.html/",
                            "/index", "/index.html ", "/", "", "/favicon.ico", "/main.js?x=1"}) {
        EXPECT_FALSE(provider.get_asset(key).has_value()) << '"' << key << '"';
        EXPECT_EQ(fenwo::config::find_asset(provider.table(), key), nullptr) << '"' << key << '"';
    }
}

TEST(LocalAssets, ListsSlotsInOrderWithStoredBytes) {
    LocalAssetProvider provider(fenwo::config::make_local_asset_table());
    const auto list = provider.list_assets();
    ASSERT_EQ(list.size(), 3u);
    // The expected order, main.js before index.html, is the table's own and not alphabetical. The
    // sizes are the same stored sizes as in the parameterised cases.
    const std::pair<std::string_view, std::size_t> expected[] = {
        {"/main.js", 723}, {"/index.html", 416}, {"/styles.css", 717}};
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].first, expected[i].first);
        EXPECT_EQ(list[i].second.size(), expected[i].second);
        // Stored as a quality 11 stream with a 22-bit window.
        const Bytes source = read_file(asset_source_dir() / std::string(list[i].first.substr(1)));
        EXPECT_EQ(Bytes(list[i].second.begin(), list[i].second.end()), compress(source)) << list[i].first;
    }
}

TEST(LocalAssets, PolicyHashesAreEmpty) {
    LocalAssetProvider provider(fenwo::config::make_local_asset_table());
    EXPECT_TRUE(provider.asset_policy_hashes("/index.html").empty());
    EXPECT_TRUE(provider.asset_policy_hashes("/main.js").empty());
    const LocalAssetTable table = fenwo::config::make_local_asset_table();
    EXPECT_TRUE(table.global_policy_hashes.empty());
    EXPECT_TRUE(table.page_policy_hashes.empty());
}

// The table's hash fields are views over these local arrays, which outlive the provider because
// they share this scope. /index.html gets the global hash first and then its own two, while
// /main.js has no page entry and gets the global one only.
TEST(LocalAssets, PolicyHashesAreGlobalThenThePagesOwn) {
    const std::string_view global[] = {"'sha256-g'"};
    const std::string_view page[] = {"'sha256-p1'", "'sha256-p2'"};
    const fenwo::config::PagePolicyHashes pages[] = {{"/index.html", page}};
    LocalAssetTable table = fenwo::config::make_local_asset_table();
    table.global_policy_hashes = global;
    table.page_policy_hashes = pages;
    LocalAssetProvider provider(table);
    EXPECT_EQ(provider.asset_policy_hashes("/index.html"),
              (std::vector<std::string>{"'sha256-g'", "'sha256-p1'", "'sha256-p2'"}));
    EXPECT_EQ(provider.asset_policy_hashes("/main.js"), std::vector<std::string>{"'sha256-g'"});
}

// A stream larger than one 4,096-byte window in and out decodes whole.
TEST(LocalAssets, DecodesAcrossManyWindows) {
    Bytes source;
    for (unsigned i = 0; source.size() < 300000; ++i) {
        // Poorly compressible, so the stream itself spans several input windows.
        i = i * 1103515245u + 12345u;
        source.push_back(static_cast<std::uint8_t>(i >> 16));
    }
    const Bytes stored = compress(source);
    // More than three 4096-byte windows of stored input means the decoder has to refill its input
    // several times.
    ASSERT_GT(stored.size(), 3u * 4096u);
    auto decoded = fenwo::config::decode_brotli_stream(stored);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, source);
}

TEST(LocalAssets, UndecodableStreamGivesNothing) {
    // From one good stream come four bad inputs: one missing its last byte, one with a byte after
    // a complete stream, garbage, and empty. Each must give nullopt, so decoding has to reach the
    // stream's end and use up all input.
    const Bytes good = compress(Bytes(5000, 'a'));
    Bytes truncated(good.begin(), good.end() - 1);
    Bytes trailing = good;
    trailing.push_back(0);
    const Bytes garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    const Bytes empty;

    const AssetEntry entries[] = {
        {"/good", good}, {"/truncated", truncated}, {"/trailing", trailing}, {"/garbage", garbage}, {"/empty", empty}};
    LocalAssetProvider provider(LocalAssetTable{entries, {}, {}});
    ASSERT_TRUE(provider.get_asset("/good").has_value());
    EXPECT_EQ(provider.get_asset("/good")->size(), 5000u);
    for (const char* key : {"/truncated", "/trailing", "/garbage", "/empty"})
        EXPECT_FALSE(provider.get_asset(key).has_value()) << key;
}

TEST(DefaultWindowIcon, Is32By32RgbaWithTransparentCorners) {
    const tressal::IconView icon = fenwo::config::DEFAULT_WINDOW_ICON;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Pixels are row-major with four bytes each and alpha last, for example (31,31) gives
    // (992+31)*4+3 = 4095, the final byte of the 4096.
    auto alpha = [&](unsigned x, unsigned y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
    for (auto [x, y] : {std::pair{0u, 0u}, {31u, 0u}, {0u, 31u}, {31u, 31u}, {1u, 0u}, {0u, 1u}})
        EXPECT_EQ(alpha(x, y), 0) << x << ',' << y;
    // The square itself is opaque away from the corners.
    for (auto [x, y] : {std::pair{16u, 0u}, {0u, 16u}, {31u, 16u}, {16u, 31u}, {16u, 16u}})
        EXPECT_EQ(alpha(x, y), 255) << x << ',' << y;
    // Rows run top to bottom: the spade's tip is near the top, its foot near
    // the bottom, so the middle column is lighter low down than at the top.
    auto red = [&](unsigned x, unsigned y) { return icon.rgba[(y * 32 + x) * 4]; };
    // Red at (16,3) is byte (96+16)*4 = 448.
    EXPECT_LT(red(16, 3), 128);
    EXPECT_GT(red(16, 25), 200);
}

// The context's provider decodes from its own copy of the table, taken when
// the context was built.
TEST(LocalAssets, ContextProviderServesItsOwnCopy) {
    const std::uint8_t stored[] = {0x3b};  // a valid empty stream
    const AssetEntry entries[] = {{"/only", stored}};
    LocalAssetTable caller{entries, {}, {}};
    auto built = fenwo::config::build_app_context(caller);
    ASSERT_TRUE(built) << built.error().message;
    // Reassigning the caller's table after the build shows the context did not keep a reference to
    // it: it still lacks /index.html and still serves /only.
    caller = fenwo::config::make_local_asset_table();
    EXPECT_FALSE(built->assets->get_asset("/index.html").has_value());
    ASSERT_TRUE(built->assets->get_asset("/only").has_value());
    // The empty stream decodes to present but empty bytes, which is distinct from the nullopt
    // given for a failed decode.
    EXPECT_TRUE(built->assets->get_asset("/only")->empty());
}

TEST(LocalAssets, ContextServesTheCompiledInPage) {
    auto built = fenwo::config::build_app_context(fenwo::config::make_local_asset_table());
    ASSERT_TRUE(built) << built.error().message;
    ASSERT_TRUE(built->assets->get_asset("/index.html").has_value());
    // 1235 is the same decoded size as index.html in the parameterised cases.
    EXPECT_EQ(built->assets->get_asset("/index.html")->size(), 1235u);
}

}  // namespace
