// Restoring the remembered geometry onto the hidden main window.
#include "fake_window.hpp"

#include "src/utils/init/main_window.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using fenwo_test::FakeWindow;
using tressal::Json;

// stored is parsed and looked up key by key through the restore's read callback. The three flags
// become the WindowConfig, and ops is the exact sequence FakeWindow records, each entry an
// operation name followed by its arguments.
struct RestoreCase {
    const char* name;
    const char* stored;  // the store's entries as a JSON object
    bool config_center = false;
    bool config_fullscreen = false;
    bool config_maximized = false;
    std::vector<std::string> ops;
};

// Across the cases the position step, set_position or center, comes first, followed by at most one
// of full screen, maximize or size. Rounding is half away from zero (100.5 gives 101, 200.4 gives
// 200). Overlarge values clamp to 2147483647 for a coordinate and 4294967295 for a size. A width
// of 0 applies no size while 0.4 still gives set_size 0, so the zero test looks at the stored
// value before rounding.
const RestoreCase RESTORE_CASES[] = {
    {"first start centres and keeps the configured size", "{}", false, false, false, {"center"}},
    {"position rounds halves away from zero", R"({"window_position":{"x":100.5,"y":200.4}})", false, false, false,
     {"set_position 101 200"}},
    {"negative halves round away from zero too", R"({"window_position":{"x":2.5,"y":0.5}})", false, false, false,
     {"set_position 3 1"}},
    {"x of 0 centres", R"({"window_position":{"x":0,"y":200}})", false, false, false, {"center"}},
    {"negative y centres", R"({"window_position":{"x":50,"y":-1}})", false, false, false, {"center"}},
    {"huge x is clamped", R"({"window_position":{"x":3e9,"y":5}})", false, false, false,
     {"set_position 2147483647 5"}},
    {"configured centring wins over a stored position", R"({"window_position":{"x":10,"y":10}})", true, false,
     false, {"center"}},
    {"size is rounded", R"({"window_size":{"width":640.5,"height":480.4}})", false, false, false,
     {"center", "set_size 641 480"}},
    {"huge width is clamped", R"({"window_size":{"width":1e12,"height":480}})", false, false, false,
     {"center", "set_size 4294967295 480"}},
    {"a tiny positive size rounds to zero", R"({"window_size":{"width":0.4,"height":480}})", false, false, false,
     {"center", "set_size 0 480"}},
    {"zero width applies no size", R"({"window_size":{"width":0,"height":480}})", false, false, false, {"center"}},
    {"stored full screen skips maximized and size", R"({"fullscreen":true,"maximized":true,"window_size":{"width":640,"height":480},"window_position":{"x":10,"y":20}})",
     false, false, false, {"set_position 10 20", "set_fullscreen true"}},
    {"stored maximized skips the size", R"({"maximized":true,"window_size":{"width":640,"height":480}})", false,
     false, false, {"center", "maximize"}},
    {"configured full screen does not read the store's flag", R"({"fullscreen":false})", false, true, false,
     {"center", "set_fullscreen true"}},
    {"configured maximized", R"({"window_size":{"width":640,"height":480}})", false, false, true,
     {"center", "maximize"}},
    {"position without size keeps the size", R"({"window_position":{"x":30,"y":40}})", false, false, false,
     {"set_position 30 40"}},
    // A damaged or hand-edited file: wrong-form entries count as absent.
    {"size that is not an object", R"({"window_size":[640,480]})", false, false, false, {"center"}},
    {"size lacking height", R"({"window_size":{"width":640}})", false, false, false, {"center"}},
    {"size with a text member", R"({"window_size":{"width":"640","height":480}})", false, false, false, {"center"}},
    {"position that is a number", R"({"window_position":7})", false, false, false, {"center"}},
    {"flag that is not a boolean", R"({"fullscreen":1,"maximized":"yes","window_size":{"width":640,"height":480}})",
     false, false, false, {"center", "set_size 640 480"}},
};

TEST(RestoreWindowState, AppliesStoredEntriesInOrder) {
    for (const auto& c : RESTORE_CASES) {
        SCOPED_TRACE(c.name);
        Json stored = Json::parse(c.stored);
        FakeWindow window;
        tressal::WindowConfig config;
        config.center = c.config_center;
        config.fullscreen = c.config_fullscreen;
        config.maximized = c.config_maximized;
        std::vector<std::string> reads;
        // The lookup returns a copy of the entry, and a missing key gives nullopt just as a first
        // start with an empty store would.
        auto result = fenwo::restore_window_state(window, config, [&](std::string_view key) -> std::optional<Json> {
            reads.emplace_back(key);
            auto it = stored.find(std::string(key));
            if (it == stored.end())
                return std::nullopt;
            return *it;
        });
        ASSERT_TRUE(result);
        // The whole list is compared, so an extra, missing or reordered operation fails the case.
        EXPECT_EQ(window.ops, c.ops);
    }
}

TEST(RestoreWindowState, ConfiguredFullScreenNeverReadsTheStoredFlags) {
    FakeWindow window;
    tressal::WindowConfig config;
    config.fullscreen = true;
    std::vector<std::string> reads;
    ASSERT_TRUE(fenwo::restore_window_state(window, config, [&](std::string_view key) -> std::optional<Json> {
        reads.emplace_back(key);
        return std::nullopt;
    }));
    // With full screen configured, only the size and position entries are read, in that order, and
    // the stored fullscreen and maximized flags are never asked for.
    EXPECT_EQ(reads, (std::vector<std::string>{"window_size", "window_position"}));
}

TEST(RestoreWindowState, AWindowOperationFailureIsReported) {
    FakeWindow window;
    // FakeWindow refuses each operation named in failing. With an empty store the first operation
    // is center, so the restore stops there and reports its message.
    window.failing = {"center"};
    tressal::WindowConfig config;
    auto result = fenwo::restore_window_state(window, config, [](std::string_view) { return std::nullopt; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "center failed");
}

}  // namespace
