// The main window's event handler against a fake window: which queries it
// asks in which order, and which entries it sets in which order.
#include "fake_save_scheduler.hpp"
#include "fake_window.hpp"
#include "store_test_support.hpp"

#include "src/utils/init/window_state.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using fenwo_test::FakeWindow;
using fenwo_test::ManualSaveScheduler;
using fenwo_test::moved;
using fenwo_test::resized;
using tressal::Json;
using tressal::WindowEvent;
using tressal::store::Store;
using namespace std::chrono_literals;

namespace {

// Only the kind is set and the other fields keep their defaults, for the kinds the handler
// ignores.
WindowEvent other(WindowEvent::Kind kind) {
    WindowEvent event;
    event.kind = kind;
    return event;
}

using Set = std::pair<std::string, Json>;

// A store on a hand-moved clock that logs every set through its change payloads.
struct RecordingStore {
    // Declared before the store pointer, so the directory outlives the store that writes into it.
    fenwo_test::TempDir dir;
    // Shared with the store as its scheduler, so a delayed save runs only when a test advances
    // this clock.
    std::shared_ptr<ManualSaveScheduler> clock = std::make_shared<ManualSaveScheduler>();
    // Every set in call order, duplicates kept, as decoded from the change payloads.
    std::vector<Set> sets;
    std::shared_ptr<Store> store;

    RecordingStore() {
        Store::Options options;
        options.scheduler = clock;
        // The lambda holds `this`, so a RecordingStore must stay where it was built. Each payload
        // is JSON with "key" and "value" members.
        options.on_change = [this](std::string payload) {
            auto parsed = Json::parse(payload);
            sets.emplace_back(parsed.at("key").get<std::string>(), parsed.at("value"));
        };
        store = Store::open(dir / "app_data.json", std::move(options));
    }
};

// An empty answer in a case makes the fake window fail that query instead of answering.
const std::optional<bool> fails = std::nullopt;

struct HandlerCase {
    const char* name;
    WindowEvent event;
    // Scripted answers for the three state queries, each true, false or `fails`.
    std::optional<bool> minimized, maximized, fullscreen;
    // Query names in the exact order the handler must ask them; an empty list means it asks
    // nothing.
    std::vector<std::string> queries;
    std::vector<Set> sets;
};

}  // namespace

// Each case gets a fresh window and an empty store, and checks both orders. The table shows the
// rules. A move is stored only when x and y are both above 0 and the window is neither minimized
// nor maximized; a query that fails counts as false. For a resize, is_maximized is asked first. A
// maximized window, or a size with a 0 side, skips is_minimized and sets no size. A minimized one
// sets only fullscreen, which every resize sets.
TEST(MainWindowEvent, QueriesAndSetsInOrder) {
    const Json size_800_600 = {{"width", 800}, {"height", 600}};
    const HandlerCase cases[] = {
        // Moved.
        {"move, normal window", moved(100, 200), false, false, false, {"is_minimized", "is_maximized"},
         {{"window_position", {{"x", 100}, {"y", 200}}}}},
        {"move to 1,1 is kept", moved(1, 1), false, false, false, {"is_minimized", "is_maximized"},
         {{"window_position", {{"x", 1}, {"y", 1}}}}},
        {"move to x 0", moved(0, 200), false, false, false, {}, {}},
        {"move to y 0", moved(200, 0), false, false, false, {}, {}},
        {"move to negative x (monitor on the left)", moved(-1280, 300), false, false, false, {}, {}},
        {"move to negative y (monitor above)", moved(300, -5), false, false, false, {}, {}},
        {"move while minimized", moved(100, 200), true, false, false, {"is_minimized"}, {}},
        {"move while maximized", moved(100, 200), false, true, false, {"is_minimized", "is_maximized"}, {}},
        {"move, both queries fail", moved(100, 200), fails, fails, false, {"is_minimized", "is_maximized"},
         {{"window_position", {{"x", 100}, {"y", 200}}}}},
        {"move, largest position", moved(2147483647, 2147483647), false, false, false, {"is_minimized", "is_maximized"},
         {{"window_position", {{"x", 2147483647}, {"y", 2147483647}}}}},
        // Resized.
        {"resize, normal window", resized(800, 600), false, false, false,
         {"is_maximized", "is_minimized", "is_fullscreen"},
         {{"window_size", size_800_600}, {"maximized", false}, {"fullscreen", false}}},
        {"resize while maximized", resized(1280, 781), false, true, false, {"is_maximized", "is_fullscreen"},
         {{"maximized", true}, {"fullscreen", false}}},
        {"resize while maximized and full screen", resized(1280, 800), false, true, true,
         {"is_maximized", "is_fullscreen"},
         {{"maximized", true}, {"fullscreen", true}}},
        {"resize to 0 by 0", resized(0, 0), false, false, false,
         {"is_maximized", "is_fullscreen"}, {{"fullscreen", false}}},
        {"resize to width 0", resized(0, 600), false, false, false, {"is_maximized", "is_fullscreen"},
         {{"fullscreen", false}}},
        {"resize to height 0", resized(800, 0), false, false, false, {"is_maximized", "is_fullscreen"},
         {{"fullscreen", false}}},
        {"resize while minimized", resized(800, 600), true, false, false,
         {"is_maximized", "is_minimized", "is_fullscreen"},
         {{"fullscreen", false}}},
        {"resize while full screen, not maximized", resized(1280, 800), false, false, true,
         {"is_maximized", "is_minimized", "is_fullscreen"},
         {{"window_size", {{"width", 1280}, {"height", 800}}}, {"maximized", false}, {"fullscreen", true}}},
        {"resize, every query fails", resized(800, 600), fails, fails, fails,
         {"is_maximized", "is_minimized", "is_fullscreen"},
         {{"window_size", size_800_600}, {"maximized", false}, {"fullscreen", false}}},
        {"resize, maximized fails, minimized", resized(800, 600), true, fails, true,
         {"is_maximized", "is_minimized", "is_fullscreen"}, {{"fullscreen", true}}},
        {"resize, largest size", resized(4294967295u, 1), false, false, false,
         {"is_maximized", "is_minimized", "is_fullscreen"},
         {{"window_size", {{"width", 4294967295u}, {"height", 1}}}, {"maximized", false}, {"fullscreen", false}}},
        // Everything else is left alone.
        {"close requested", other(WindowEvent::Kind::CloseRequested), false, false, false, {}, {}},
        {"destroyed", other(WindowEvent::Kind::Destroyed), false, false, false, {}, {}},
        {"focused", other(WindowEvent::Kind::Focused), false, false, false, {}, {}},
        {"other", other(WindowEvent::Kind::Other), false, false, false, {}, {}},
    };
    // A new FakeWindow and RecordingStore per case keep queries, sets and the file from one case
    // out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindow window;
        // An empty answer makes that query fail.
        auto script = [&window](const char* query, bool& answer, std::optional<bool> value) {
            // With a value, the fake's field is set. Without one, the query's name goes on the
            // failing list and the field keeps its default.
            if (value)
                answer = *value;
            else
                window.failing.emplace_back(query);
        };
        // All three are scripted even when the case expects the handler to skip some. An
        // unexpected query then shows up in `window.queries`.
        script("is_minimized", window.minimized, c.minimized);
        script("is_maximized", window.maximized, c.maximized);
        script("is_fullscreen", window.fullscreen, c.fullscreen);
        RecordingStore recording;

        fenwo::on_main_window_event(window, recording.store, c.event);

        EXPECT_EQ(window.queries, c.queries);
        EXPECT_EQ(recording.sets, c.sets);
        // Later sets of a key overwrite earlier ones here, as in the store; no case sets a key
        // twice.
        Json expected_table = Json::object();
        for (const auto& [key, value] : c.sets)
            expected_table[key] = value;
        // The store started empty in its own directory, so its table must hold exactly the keys
        // that were set.
        EXPECT_EQ(recording.store->snapshot(), expected_table);
        // The handler never saves by itself; any set leaves a delayed save pending.
        EXPECT_EQ(recording.store->write_count(), 0u);
        EXPECT_EQ(recording.store->save_pending(), !c.sets.empty());
    }
}

// Traced: 900x700 is stored as a normal size. Once maximized, the 1280x781 resize sets only
// maximized true and fullscreen, keeping 900x700. The move to 10,10 is dropped. After
// unmaximizing, 1000x650 replaces the size.
TEST(MainWindowEvent, MaximizeKeepsTheLastNormalSizeAndUnmaximizeStoresTheNewOne) {
    FakeWindow window;
    RecordingStore recording;
    const auto& store = recording.store;

    fenwo::on_main_window_event(window, store, resized(900, 700));
    window.maximized = true;
    fenwo::on_main_window_event(window, store, resized(1280, 781));
    fenwo::on_main_window_event(window, store, moved(10, 10));  // a maximized window's move is not kept
    EXPECT_EQ(store->snapshot(),
              Json({{"window_size", {{"width", 900}, {"height", 700}}}, {"maximized", true}, {"fullscreen", false}}));

    window.maximized = false;
    fenwo::on_main_window_event(window, store, resized(1000, 650));
    EXPECT_EQ(store->snapshot(),
              Json({{"window_size", {{"width", 1000}, {"height", 650}}}, {"maximized", false}, {"fullscreen", false}}));
}

// A move and a resize leave one pending save. Advancing the clock 100ms runs it once. The file
// then shows sorted keys, two-space indents and integer coordinates.
TEST(MainWindowEvent, StoredFileHoldsIntegersAfterTheDelay) {
    FakeWindow window;
    RecordingStore recording;
    fenwo::on_main_window_event(window, recording.store, moved(100, 200));
    fenwo::on_main_window_event(window, recording.store, resized(800, 600));
    recording.clock->advance(100ms);
    EXPECT_EQ(recording.store->write_count(), 1u);
    EXPECT_EQ(fenwo_test::read_file(recording.store->path()),
              std::string("{\n  \"fullscreen\": false,\n  \"maximized\": false,\n  \"window_position\": {\n"
                          "    \"x\": 100,\n    \"y\": 200\n  },\n  \"window_size\": {\n    \"height\": 600,\n"
                          "    \"width\": 800\n  }\n}"));
}

// The handler is built from a shared_ptr to the window and registered on that same window.
TEST(MainWindowEvent, RegisteredHandlerActsOnItsWindowAndOutlivesItSafely) {
    auto window = std::make_shared<FakeWindow>();
    RecordingStore recording;
    window->add_event_listener(fenwo::make_main_window_event_handler(window, recording.store));
    ASSERT_EQ(window->listeners.size(), 1u);

    // Copied out, so the listener survives the window and its listener list being destroyed.
    auto listener = window->listeners.front();
    listener(moved(50, 60));
    EXPECT_EQ(recording.sets, (std::vector<Set>{{"window_position", {{"x", 50}, {"y", 60}}}}));

    // The listener does not keep its window alive; a late event is ignored.
    std::weak_ptr<FakeWindow> weak = window;
    window.reset();
    // Expiry proves the registered listener held no strong reference to the window.
    EXPECT_TRUE(weak.expired());
    listener(moved(70, 80));
    // The late move finds no window and adds no set, so only the first one is logged.
    EXPECT_EQ(recording.sets.size(), 1u);
}
