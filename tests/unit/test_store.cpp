// The key-value store: file layout, reading rules, one store per file, the
// change payload, the delayed save folding, the exit save and crash safety.
#include "fake_save_scheduler.hpp"
#include "store_test_support.hpp"

#include <tressal/store.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

using fenwo_test::ManualSaveScheduler;
using fenwo_test::read_file;
using fenwo_test::TempDir;
using fenwo_test::write_file;
using tressal::Json;
using tressal::store::Store;
using namespace std::chrono_literals;

namespace {

// Opens a store whose delayed saves run only when the test advances `clock`, so every wait in
// these tests is stepped by hand and never by real time. `sink`, when given, receives each change
// payload as a JSON string.
std::shared_ptr<Store> open_manual(const std::string& path, const std::shared_ptr<ManualSaveScheduler>& clock,
                                   tressal::store::ChangeSink sink = nullptr) {
    Store::Options options;
    options.scheduler = clock;
    options.on_change = std::move(sink);
    return Store::open(path, std::move(options));
}

// Gives 0 when `stat` fails, so a missing file and an existing one never compare equal by
// accident. Comparing inodes before and after a save tells a rename into place (new inode) from a
// rewrite of the same file (same inode).
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file of `levels` nesting levels in all: the top-level object holds
// arrays inside arrays.
std::string nested_text(std::size_t levels) {
    // The object is one level and the brackets give `levels - 1` more. For levels 3 the text is
    // {"deep": [[]]}: the object, an outer array and an inner array.
    return "{\"deep\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Builds the value `nested_text` describes, to compare with what the store loaded. For levels 3
// the loop runs once, for i = 2, turning [] into [[]], giving {"deep": [[]]}; for levels 512 it
// wraps 510 times, so 511 arrays under the object.
Json nested_table(std::size_t levels) {
    Json inner = Json::array();
    for (std::size_t i = 2; i < levels; ++i)
        inner = Json::array({std::move(inner)});
    // The braced pair makes an object with the one member "deep", matching the text's top level.
    return {{"deep", std::move(inner)}};
}

// A set, so the order in which the folder is listed does not matter. Hidden names and sub-folders
// are included; their contents are not.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

// ---- File layout -------------------------------------------------------------

struct LayoutCase {
    // What the case is called in the trace of a failure.
    const char* name;
    // The top-level members to set, one `set` call per member.
    Json table;
    // The exact bytes the saved file must hold.
    const char* text;
};

// Members are sorted by byte order, so "B" (0x42) comes before "a" (0x61), which comes before the
// two-byte é (0xC3 0xA9). Nesting is indented two spaces per level, an empty object is written as
// {} on one line, and 4294967295 and 100.5 come back unchanged.
TEST(StoreFileLayout, SavedTextIsExact) {
    const LayoutCase cases[] = {
        {"empty store", Json::object(), "{}"},
        {"window size, members sorted", {{"window_size", {{"width", 800}, {"height", 600}}}},
         "{\n  \"window_size\": {\n    \"height\": 600,\n    \"width\": 800\n  }\n}"},
        {"flags and position",
         {{"window_position", {{"y", 200}, {"x", 100}}}, {"maximized", true}, {"fullscreen", false}},
         "{\n  \"fullscreen\": false,\n  \"maximized\": true,\n  \"window_position\": {\n    \"x\": 100,\n"
         "    \"y\": 200\n  }\n}"},
        {"empty nested object", {{"a", Json::object()}}, "{\n  \"a\": {}\n}"},
        {"byte order of keys", {{"n", {{"\xc3\xa9", 3}, {"a", 2}, {"B", 1}}}},
         "{\n  \"n\": {\n    \"B\": 1,\n    \"a\": 2,\n    \"\xc3\xa9\": 3\n  }\n}"},
        {"deep nesting and arrays", {{"k", {{"z", {{"q", Json::array({1, "two", nullptr})}}}}}},
         "{\n  \"k\": {\n    \"z\": {\n      \"q\": [\n        1,\n        \"two\",\n        null\n      ]\n"
         "    }\n  }\n}"},
        {"unsigned 32-bit extremes", {{"s", {{"width", 4294967295u}, {"height", 1u}}}},
         "{\n  \"s\": {\n    \"height\": 1,\n    \"width\": 4294967295\n  }\n}"},
        {"fraction kept as stored", {{"f", 100.5}}, "{\n  \"f\": 100.5\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case, so no case reads a file an earlier one saved.
        TempDir dir;
        auto clock = std::make_shared<ManualSaveScheduler>();
        auto store = open_manual(dir / "app_data.json", clock);
        // Setting member by member makes the store's own table, not `c.table` itself, produce the
        // file.
        for (const auto& [key, value] : c.table.items())
            store->set(key, value);
        // An explicit save writes at once, with no wait on the clock.
        ASSERT_TRUE(store->save().has_value());
        EXPECT_EQ(read_file(dir / "app_data.json"), std::string(c.text));
        // The file and `serialize_table` must give the same text, so both follow one layout.
        EXPECT_EQ(tressal::store::serialize_table(c.table), c.text);
    }
}

// Two folders below `dir` are missing; the save creates both, and an empty store writes just "{}".
TEST(StoreFileLayout, SaveCreatesMissingFolders) {
    TempDir dir;
    auto clock = std::make_shared<ManualSaveScheduler>();
    const std::string path = dir / "data/com.larkspire.fenwo.desktop/app_data.json";
    auto store = open_manual(path, clock);
    ASSERT_TRUE(store->save().has_value());
    EXPECT_EQ(read_file(path), std::string("{}"));
}

// ---- Reading rules -----------------------------------------------------------

struct ReadCase {
    const char* name;
    // The missing-file case writes nothing, so the store opens with no file there.
    std::optional<std::string> file_text;  // nothing: no file at all
    Json expected;
};

// Anything but exactly one UTF-8 object at most 512 levels deep loads as an empty table. Leading
// and trailing white space are allowed; a second value, trailing text, a NUL inside the object or
// a 513th level are not. Each case also checks that opening neither writes nor schedules anything.
TEST(StoreReading, OnlyExactlyOneObjectIsLoadedAndTheFileIsLeftAlone) {
    const ReadCase cases[] = {
        {"missing file", std::nullopt, Json::object()},
        {"object", R"({"maximized": true, "window_size": {"width": 1, "height": 2}})",
         {{"maximized", true}, {"window_size", {{"width", 1}, {"height", 2}}}}},
        {"object with surrounding white space", "\n  {\"a\": 1}  \n", {{"a", 1}}},
        {"empty object", "{}", Json::object()},
        {"array", "[1, 2, 3]", Json::object()},
        {"array of an object", "[{\"a\": 1}]", Json::object()},
        {"cut off in the middle", "{\n  \"maximized\": true,\n  \"window_size\": {\n    \"hei", Json::object()},
        {"empty file", "", Json::object()},
        {"two objects", "{\"a\": 1}{\"b\": 2}", Json::object()},
        {"trailing garbage", "{\"a\": 1} x", Json::object()},
        {"null", "null", Json::object()},
        {"string", "\"text\"", Json::object()},
        {"not UTF-8", std::string("{\"a\": \"\xff\"}"), Json::object()},
        {"nested 512 levels", nested_text(512), nested_table(512)},
        // Regression: a file a million levels deep was loaded, and its
        // pretty-printed save grew with the square of the depth.
        {"nested 513 levels", nested_text(513), Json::object()},
        {"nested 1,000,000 levels", nested_text(1000000), Json::object()},
        {"brackets in a text do not nest", "{\"t\": \"" + std::string(600, '[') + "\"}",
         {{"t", std::string(600, '[')}}},
        {"escaped quote keeps the text open", "{\"t\": \"\\\"" + std::string(600, '{') + "\"}",
         {{"t", "\"" + std::string(600, '{')}}},
        // The JSON library stops at a NUL, and so does the depth count:
        // brackets after it used to count.
        {"NUL after the object ends the text", std::string("{\"a\": 1}\0", 9) + std::string(600, '['), {{"a", 1}}},
        {"NUL inside the object cuts it", std::string("{\"a\": 1\0}", 9), Json::object()},
        {"escaped reverse solidus ends before the quote",
         "{\"t\": \"a\\\\\", \"u\": \"" + std::string(600, '[') + "\"}",
         {{"t", "a\\"}, {"u", std::string(600, '[')}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "app_data.json";
        // Only cases with text get a file.
        if (c.file_text)
            write_file(path, *c.file_text);
        auto clock = std::make_shared<ManualSaveScheduler>();
        auto store = open_manual(path, clock);
        EXPECT_EQ(store->snapshot(), c.expected);
        // Both sides are optionals, so in the missing-file case this also checks that opening did
        // not create the file.
        EXPECT_EQ(read_file(path), c.file_text);
        EXPECT_FALSE(store->save_pending());
        EXPECT_EQ(store->write_count(), 0u);
    }
}

// With a folder at the file's path the store loads empty, and the folder must still be there
// afterwards.
TEST(StoreReading, UnreadableFileGivesEmptyStore) {
    TempDir dir;
    const std::string path = dir / "app_data.json";
    // A folder where the file should be: opening works, reading does not.
    std::filesystem::create_directories(path);
    auto clock = std::make_shared<ManualSaveScheduler>();
    auto store = open_manual(path, clock);
    EXPECT_EQ(store->snapshot(), Json::object());
    EXPECT_TRUE(std::filesystem::is_directory(path));
    // Regression: the read error escaped as an exception from the stream buffer.
    EXPECT_EQ(store->write_count(), 0u);
}

// Regression: a named pipe in the file's place blocked the opening read, and
// with it the program's start, forever.
TEST(StoreReading, AnythingButARegularFileReadsAsUnreadableWithoutBlocking) {
    // One kind of non-regular file put at the store's path, and what a later save should do with
    // it.
    struct Case {
        const char* name;
        std::function<int(const TempDir& dir, const std::string& path)> make;  // a descriptor to close, or -1
        // True when a save succeeds and leaves a regular file at the path; for the folder the save
        // fails and the folder stays.
        bool save_replaces_it;
    };
    const Case cases[] = {
        {"named pipe", [](const TempDir&, const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0 ? -1 : -2; },
         true},
        {"link to a named pipe",
         [](const TempDir& dir, const std::string& path) {
             // The link's relative target "pipe" resolves in the link's own folder, so the link
             // points at the pipe just made.
             return ::mkfifo((dir / "pipe").c_str(), 0600) == 0 && ::symlink("pipe", path.c_str()) == 0 ? -1 : -2;
         },
         true},
        {"socket",
         [](const TempDir&, const std::string& path) {
             // The socket's descriptor is handed back and kept open until the end of the case.
             int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // Copies at most one byte less than `sun_path` holds; the zeroed address supplies the
             // final NUL.
             path.copy(address.sun_path, sizeof address.sun_path - 1);
             // Binding creates the socket's entry at `path`, which is what the store then finds.
             if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                 return -2;
             return fd;
         },
         true},
        {"folder", [](const TempDir&, const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 ? -1 : -2; },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir / "app_data.json";
        const int keep = c.make(dir, path);
        // -2 marks a failed setup; `errno` still holds the failing call's reason.
        ASSERT_NE(keep, -2) << std::strerror(errno);
        struct stat before {};
        // `lstat` records the entry itself, so for the link its own inode and not the pipe's is
        // compared later.
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);

        auto clock = std::make_shared<ManualSaveScheduler>();
        // Opening runs on its own thread so a blocking read shows up as a timeout here instead of
        // hanging the test run.
        auto opening = std::async(std::launch::async, [&] { return open_manual(path, clock); });
        if (opening.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "opening the store blocked on the file";
            // A writer that comes and goes gives the blocked reader end of file.
            int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
        }
        // After the rescue above, a blocked opening finishes, so `get` returns and the rest of the
        // case still runs.
        auto store = opening.get();
        EXPECT_EQ(store->snapshot(), Json::object());
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "left alone until the next save";

        // The next save does what it does for any unreadable file.
        store->set("maximized", true);
        // The store still holds only the one member just set, since nothing was loaded from the
        // path.
        EXPECT_EQ(store->save().has_value(), c.save_replaces_it);
        if (c.save_replaces_it) {
            EXPECT_EQ(read_file(path), std::string("{\n  \"maximized\": true\n}"));
        }
        // Closed only now, so the socket stays bound through the open and the save.
        if (keep >= 0)
            ::close(keep);
    }
}

// 512 levels is the limit that still loads; its pretty-printed save must load again as the same
// value. The first store is a temporary that saves and goes away before the second opens the file.
TEST(StoreReading, DeepestAllowedFileSurvivesASaveAndARead) {
    TempDir dir;
    const std::string path = dir / "app_data.json";
    write_file(path, nested_text(512));
    auto clock = std::make_shared<ManualSaveScheduler>();
    ASSERT_TRUE(open_manual(path, clock)->save().has_value());
    EXPECT_EQ(open_manual(path, clock)->snapshot(), nested_table(512));
}

TEST(StoreReading, MalformedFileIsReplacedWholeAtNextSave) {
    // One damaged file of the wrong top-level type, one cut off mid-object.
    for (const char* damaged : {"[1, 2]", "{\"window_size\": {\"width\": 8"}) {
        SCOPED_TRACE(damaged);
        TempDir dir;
        const std::string path = dir / "app_data.json";
        write_file(path, damaged);
        auto clock = std::make_shared<ManualSaveScheduler>();
        auto store = open_manual(path, clock);
        store->set("fullscreen", true);
        // 100 ms after the set, the delayed save runs; nothing of the damaged text survives, and
        // only the member set is written.
        clock->advance(100ms);
        EXPECT_EQ(read_file(path), std::string("{\n  \"fullscreen\": true\n}"));
    }
}

// `store_get` gives the value out as a copy: changing "x" in the copy leaves the stored 100.5 as
// it was.
TEST(StoreReading, GetReturnsCopiesAndNothingForAbsentKeys) {
    TempDir dir;
    write_file(dir / "app_data.json", R"({"window_position": {"x": 100.5, "y": 200}})");
    auto clock = std::make_shared<ManualSaveScheduler>();
    auto store = open_manual(dir / "app_data.json", clock);
    auto position = tressal::store::store_get(store, "window_position");
    ASSERT_TRUE(position.has_value());
    EXPECT_EQ(*position, Json({{"x", 100.5}, {"y", 200}}));
    (*position)["x"] = 1;
    EXPECT_EQ(store->get("window_position")->at("x"), Json(100.5));
    // An absent key gives an empty result rather than a null value.
    EXPECT_FALSE(tressal::store::store_get(store, "window_size").has_value());
}

// ---- One store per file, change payload -------------------------------------

TEST(StoreRegistry, SameFileTwiceGivesSameStore) {
    // The plugin must be initialized before `open_store`; the file then lands under XDG_DATA_HOME,
    // in a folder named by the identifier given to the app.
    TempDir dir;
    fenwo_test::ScopedEnv home("XDG_DATA_HOME", dir.path());
    auto app = std::make_shared<fenwo_test::HeadlessApp>("com.larkspire.fenwo.desktop");
    auto plugin = tressal::store::store_plugin(std::make_shared<ManualSaveScheduler>());
    ASSERT_TRUE(plugin->initialize(app).has_value());
    EXPECT_EQ(plugin->name(), "store");

    auto first = tressal::store::open_store(app, "app_data.json");
    auto second = tressal::store::open_store(app, "app_data.json");
    auto other = tressal::store::open_store(app, "other.json");
    ASSERT_TRUE(first && second && other);
    // Opening one file name twice yields the same store object, not two stores over one file.
    EXPECT_EQ(first.value(), second.value());
    EXPECT_NE(first.value(), other.value());
    EXPECT_NE(first.value()->resource_id(), other.value()->resource_id());
    EXPECT_EQ(first.value()->path(), dir.path() + "/com.larkspire.fenwo.desktop/app_data.json");

    // A set through `first` is read back through `second` because both names refer to one store.
    tressal::store::store_set(first.value(), "maximized", true);
    EXPECT_EQ(tressal::store::store_get(second.value(), "maximized"), Json(true));
}

TEST(StoreRegistry, OpenFailsOnlyWithoutADataFolder) {
    // Starts as an error, so that only a real success from `open_store` could make the check below
    // pass.
    plat::Result<std::shared_ptr<tressal::store::Store>> opened = plat::make_error("not opened");
    {
        // Null values unset both variables for the block; they come back when it ends.
        fenwo_test::ScopedEnv no_data_folder({{"XDG_DATA_HOME", nullptr}, {"HOME", nullptr}});
        auto app = std::make_shared<fenwo_test::HeadlessApp>("com.larkspire.fenwo.desktop");
        opened = tressal::store::open_store(app, "app_data.json");
    }
    EXPECT_FALSE(opened.has_value());
}

// Each payload is compact JSON with members in the order path, resourceId, key, value, exists.
// Values are written with sorted members (height before width), keys are escaped, and setting a
// value equal to the stored one is still announced.
TEST(StoreChangeEvent, PayloadMembersComeInOrderForEverySet) {
    TempDir dir;
    fenwo_test::ScopedEnv home("XDG_DATA_HOME", dir.path());
    auto app = std::make_shared<fenwo_test::HeadlessApp>("com.larkspire.fenwo.desktop");
    auto plugin = tressal::store::store_plugin(std::make_shared<ManualSaveScheduler>());
    ASSERT_TRUE(plugin->initialize(app).has_value());
    std::vector<std::string> payloads;
    app->listen("store://change", [&](std::string_view payload) { payloads.emplace_back(payload); });

    auto store = tressal::store::open_store(app, "app_data.json").value();
    // The path is passed through the JSON writer so its quoting and escapes match the payload's.
    const std::string path_json = Json(store->path()).dump();
    const std::string id = std::to_string(store->resource_id());

    tressal::store::store_set(store, "window_size", Json{{"width", 800u}, {"height", 600u}});
    tressal::store::store_set(store, "maximized", false);
    tressal::store::store_set(store, "maximized", false);  // same value: still announced
    tressal::store::store_set(store, "title \"quoted\"", Json("caf\xc3\xa9"));

    const std::vector<std::string> expected = {
        "{\"path\":" + path_json + ",\"resourceId\":" + id +
            ",\"key\":\"window_size\",\"value\":{\"height\":600,\"width\":800},\"exists\":true}",
        "{\"path\":" + path_json + ",\"resourceId\":" + id + ",\"key\":\"maximized\",\"value\":false,\"exists\":true}",
        "{\"path\":" + path_json + ",\"resourceId\":" + id + ",\"key\":\"maximized\",\"value\":false,\"exists\":true}",
        "{\"path\":" + path_json + ",\"resourceId\":" + id +
            ",\"key\":\"title \\\"quoted\\\"\",\"value\":\"caf\xc3\xa9\",\"exists\":true}",
    };
    EXPECT_EQ(payloads, expected);
}

// Regression: the change was announced while the table lock was held, so a
// listener that read the store deadlocked.
TEST(StoreChangeEvent, ListenerMayUseTheStore) {
    // `store` is declared before the listener captures it by reference, and is assigned before any
    // set can call the listener.
    TempDir dir;
    auto clock = std::make_shared<ManualSaveScheduler>();
    std::shared_ptr<Store> store;
    std::vector<Json> seen;
    // The listener reads the key just announced and, for "first", sets another key, so announcing
    // is re-entered from inside a set.
    store = open_manual(dir / "app_data.json", clock, [&](std::string payload) {
        auto key = Json::parse(payload).at("key").get<std::string>();
        seen.push_back(*store->get(key));
        if (key == "first")
            store->set("second", 2);
    });
    store->set("first", 1);
    // The listener runs before `set` returns: "first" is read as 1, then the nested set of
    // "second" is announced and read as 2, all within the one outer call.
    EXPECT_EQ(seen, (std::vector<Json>{1, 2}));
    EXPECT_EQ(store->snapshot(), Json({{"first", 1}, {"second", 2}}));
}

// ---- Delayed save ------------------------------------------------------------

TEST(StoreDelayedSave, BurstOfSetsFoldsIntoOneSaveAfterTheLast) {
    // Each set restarts the 100 ms wait. The 41 sets run at 0, 50, …, 2000 ms; the loop ends at
    // 2050, so at 2099 nothing is written and at 2100 the one save writes width 400 + 40 = 440.
    TempDir dir;
    const std::string path = dir / "app_data.json";
    auto clock = std::make_shared<ManualSaveScheduler>();
    auto store = open_manual(path, clock);

    // Two seconds of sets, 50 ms apart.
    for (int i = 0; i <= 40; ++i) {
        store->set("window_size", Json{{"width", 400 + i}, {"height", 300}});
        EXPECT_TRUE(store->save_pending());
        clock->advance(50ms);
    }
    EXPECT_EQ(store->write_count(), 0u);
    // Not even created yet: the whole burst has written nothing.
    EXPECT_FALSE(read_file(path).has_value());
    // The last set was 50 ms ago: the save falls due 100 ms after it.
    clock->advance(49ms);
    EXPECT_EQ(store->write_count(), 0u);
    clock->advance(1ms);
    EXPECT_EQ(store->write_count(), 1u);
    EXPECT_FALSE(store->save_pending());
    EXPECT_EQ(Json::parse(*read_file(path)), Json({{"window_size", {{"width", 440}, {"height", 300}}}}));
    // A save that has run leaves no timer behind.
    EXPECT_EQ(clock->live_timers(), 0u);

    // With nothing pending, ten more seconds write nothing.
    clock->advance(10s);
    EXPECT_EQ(store->write_count(), 1u);

    // The next set starts a new wait.
    store->set("maximized", true);
    clock->advance(100ms);
    EXPECT_EQ(store->write_count(), 2u);
}

// 150 ms between sets exceeds the 100 ms delay, so each set's wait runs out before the next set:
// three sets, three writes.
TEST(StoreDelayedSave, SetsFurtherApartThanTheDelaySaveEachTime) {
    TempDir dir;
    auto clock = std::make_shared<ManualSaveScheduler>();
    auto store = open_manual(dir / "app_data.json", clock);
    for (int i = 0; i < 3; ++i) {
        store->set("n", i);
        clock->advance(150ms);
    }
    EXPECT_EQ(store->write_count(), 3u);
}

// At exit every open store is saved at once, changed or not. A pending wait is cancelled rather
// than left to fire, an untouched file is rewritten in the store's sorted layout, and a store with
// no file writes "{}".
TEST(StoreDelayedSave, ExitSaveCancelsPendingWaitAndSavesUnchangedStores) {
    TempDir dir;
    fenwo_test::ScopedEnv home("XDG_DATA_HOME", dir.path());
    const std::string folder = dir / "com.larkspire.fenwo.desktop";
    write_file(folder + "/untouched.json", "{\"b\": [1], \"a\": {\"y\": 2, \"x\": 1}}");

    auto clock = std::make_shared<ManualSaveScheduler>();
    auto app = std::make_shared<fenwo_test::HeadlessApp>("com.larkspire.fenwo.desktop");
    auto plugin = tressal::store::store_plugin(clock);
    ASSERT_TRUE(plugin->initialize(app).has_value());

    auto changed = tressal::store::open_store(app, "app_data.json").value();
    auto untouched = tressal::store::open_store(app, "untouched.json").value();
    auto empty = tressal::store::open_store(app, "empty.json").value();
    tressal::store::store_set(changed, "fullscreen", true);
    // 30 ms is short of the delay, so the save is still waiting when the exit step comes.
    clock->advance(30ms);
    ASSERT_TRUE(changed->save_pending());

    plugin->on_exit(app);

    EXPECT_FALSE(changed->save_pending());
    EXPECT_EQ(read_file(folder + "/app_data.json"), std::string("{\n  \"fullscreen\": true\n}"));
    EXPECT_EQ(read_file(folder + "/untouched.json"),
              std::string("{\n  \"a\": {\n    \"x\": 1,\n    \"y\": 2\n  },\n  \"b\": [\n    1\n  ]\n}"));
    EXPECT_EQ(read_file(folder + "/empty.json"), std::string("{}"));
    // The cancelled wait never saves.
    clock->advance(1s);
    // One write each: the exit save, and nothing from the cancelled wait after another second.
    EXPECT_EQ(changed->write_count(), 1u);
    EXPECT_EQ(untouched->write_count(), 1u);
    EXPECT_EQ(empty->write_count(), 1u);
}

namespace {

// The one line a failed save leaves on the error stream, naming the file.
void expect_one_save_failure_line(const std::string& captured, const std::string& names) {
    // Exactly one newline, and it is last, so the message is a single line.
    EXPECT_TRUE(captured.starts_with("store: save failed: ")) << captured;
    EXPECT_NE(captured.find(names), std::string::npos) << captured;
    EXPECT_EQ(std::count(captured.begin(), captured.end(), '\n'), 1) << captured;
    EXPECT_TRUE(captured.ends_with("\n")) << captured;
}

}  // namespace

// A regular file where the store's folder must go makes creating the folder, and so every save,
// fail until it is removed.
TEST(StoreDelayedSave, FailedSaveLeavesOneLineAndTheNextSaveWritesEverything) {
    TempDir dir;
    // A plain file where the store's folder should be makes the save fail.
    const std::string blocker = dir / "blocked";
    write_file(blocker, "x");
    const std::string path = blocker + "/app_data.json";
    auto clock = std::make_shared<ManualSaveScheduler>();
    auto store = open_manual(path, clock);

    store->set("window_position", Json{{"x", 10}, {"y", 20}});
    // Regression: the failed delayed save left no trace at all.
    testing::internal::CaptureStderr();
    // The delayed save runs now, fails and prints its line.
    clock->advance(100ms);
    expect_one_save_failure_line(testing::internal::GetCapturedStderr(), blocker);
    // Only saves that wrote a file are counted.
    EXPECT_EQ(store->write_count(), 0u);
    // A failed delayed save is not retried on its own; the store waits for the next change.
    EXPECT_FALSE(store->save_pending());
    EXPECT_FALSE(store->save().has_value());

    // Once the blocker is gone, the next set schedules a save that writes the whole table,
    // including the member whose save failed.
    std::filesystem::remove(blocker);
    store->set("maximized", false);
    clock->advance(100ms);
    EXPECT_EQ(store->write_count(), 1u);
    EXPECT_EQ(Json::parse(*read_file(path)),
              Json({{"window_position", {{"x", 10}, {"y", 20}}}, {"maximized", false}}));
}

// Here the data folder itself is a regular file, so the exit save fails and reports the same one
// line.
TEST(StoreDelayedSave, FailedExitSaveLeavesOneLine) {
    TempDir dir;
    fenwo_test::ScopedEnv home("XDG_DATA_HOME", dir.path());
    // A plain file where the data folder should be.
    const std::string blocker = dir / "com.larkspire.fenwo.desktop";
    write_file(blocker, "x");
    auto clock = std::make_shared<ManualSaveScheduler>();
    auto app = std::make_shared<fenwo_test::HeadlessApp>("com.larkspire.fenwo.desktop");
    auto plugin = tressal::store::store_plugin(clock);
    ASSERT_TRUE(plugin->initialize(app).has_value());
    auto store = tressal::store::open_store(app, "app_data.json").value();
    tressal::store::store_set(store, "fullscreen", true);

    // Regression: the failed exit save left no trace at all.
    testing::internal::CaptureStderr();
    plugin->on_exit(app);
    expect_one_save_failure_line(testing::internal::GetCapturedStderr(), blocker);
    EXPECT_EQ(store->write_count(), 0u);
    EXPECT_FALSE(store->save_pending());
}

// The runtime's own timers: a set is saved once the wait ends.
TEST(StoreDelayedSave, RuntimeSchedulerSavesAfterTheDelay) {
    // Wraps the runtime scheduler and counts each task it has finished, so the test can wait for a
    // real save instead of sleeping.
    struct NotifyingScheduler final : tressal::store::SaveScheduler {
        std::mutex mutex;
        std::condition_variable fired;
        int runs = 0;
        std::shared_ptr<tressal::TimerHandle> schedule_after(std::chrono::milliseconds delay,
                                                            std::function<void()> task) override {
            // The store's task runs before the count goes up, so once `runs` is at least 1 the
            // file has been written.
            return tressal::store::runtime_save_scheduler()->schedule_after(delay, [this, task] {
                task();
                std::lock_guard lock(mutex);
                ++runs;
                fired.notify_all();
            });
        }
    };
    TempDir dir;
    auto scheduler = std::make_shared<NotifyingScheduler>();
    Store::Options options;
    options.scheduler = scheduler;
    auto store = Store::open(dir / "app_data.json", options);
    store->set("a", 1);
    // Set right after the first, before its wait can end, so the first wait is cancelled.
    store->set("a", 2);  // restarts: the first wait is cancelled
    {
        std::unique_lock lock(scheduler->mutex);
        ASSERT_TRUE(scheduler->fired.wait_for(lock, 10s, [&] { return scheduler->runs >= 1; }));
    }
    // One write holding the second value: the cancelled wait wrote nothing.
    EXPECT_EQ(store->write_count(), 1u);
    EXPECT_EQ(read_file(dir / "app_data.json"), std::string("{\n  \"a\": 2\n}"));
}

// ---- Crash safety ------------------------------------------------------------

// Regression: a save killed before its rename left its hidden temporary file
// beside the store's file for good.
TEST(StoreStaleTemporaries, OpeningRemovesTheStoresOwnAndNothingElse) {
    // On opening, a store deletes entries named "." + its file name + "." + exactly six letters or
    // digits, when they are regular files of this user. Every near miss in `kept` must survive, as
    // must the same name inside a sub-folder or as a link.
    TempDir dir;
    const std::string path = dir / "app_data.json";
    write_file(path, "{\"a\": 1}");
    for (const char* stale : {".app_data.json.AbC123", ".app_data.json.zz9ZZ0"})
        write_file(dir / stale, "{\n  \"a\": ");
    const std::set<std::string> kept = {
        "app_data.json",
        ".app_data.json.AbC12",     // one letter short
        ".app_data.json.AbC1234",   // one letter more
        ".app_data.json.AbC-12",    // not a letter or digit
        ".app_data.json.tmp123.x",
        ".app_data.jsonXAbC123",
        "app_data.json.AbC123",     // not hidden
        ".other.json.AbC123",       // another file's
        "notes.txt",
        ".app_data.json.Dir123",    // a folder
        ".app_data.json.Lnk123",    // a link, to a file that stays too
    };
    for (const auto& name : kept) {
        // These three are made separately below: the store's file, a folder and a link.
        if (name == "app_data.json" || name == ".app_data.json.Dir123" || name == ".app_data.json.Lnk123")
            continue;
        write_file(dir / name, "x");
    }
    std::filesystem::create_directory(dir / ".app_data.json.Dir123");
    // A matching name inside a sub-folder is out of reach: only the file's own folder is cleaned.
    write_file(dir / ".app_data.json.Dir123/.app_data.json.AbC123", "x");
    // A link with a matching name is kept, and so is the file it points to.
    std::filesystem::create_symlink("notes.txt", dir / ".app_data.json.Lnk123");
    // Another user's file of that name was not made by our saves (only root
    // can give a file away, so only a root run checks this).
    std::set<std::string> expected = kept;
    // Only root can hand a file to another owner, so only a root run adds this case.
    if (::geteuid() == 0) {
        write_file(dir / ".app_data.json.Oth123", "x");
        ASSERT_EQ(::chown((dir / ".app_data.json.Oth123").c_str(), 65534, 65534), 0);
        expected.insert(".app_data.json.Oth123");
    }

    auto clock = std::make_shared<ManualSaveScheduler>();
    auto store = open_manual(path, clock);
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(names_in(dir / ".app_data.json.Dir123"), std::set<std::string>{".app_data.json.AbC123"});
    EXPECT_EQ(read_file(dir / "notes.txt"), std::string("x"));
    // The real file is still read normally and left byte for byte as written.
    EXPECT_EQ(store->snapshot(), Json({{"a", 1}}));
    EXPECT_EQ(read_file(path), std::string("{\"a\": 1}"));
}

// A second save gives the file a new inode, so each save writes a separate file and renames it
// over the old one; afterwards nothing else is left in the folder.
TEST(StoreAtomicSave, EachSaveRenamesACompleteFileIntoPlace) {
    TempDir dir;
    const std::string path = dir / "app_data.json";
    auto clock = std::make_shared<ManualSaveScheduler>();
    auto store = open_manual(path, clock);
    store->set("a", 1);
    ASSERT_TRUE(store->save().has_value());
    const ino_t first = inode_of(path);
    store->set("b", Json::array({1, 2, 3}));
    ASSERT_TRUE(store->save().has_value());
    EXPECT_NE(inode_of(path), first);
    EXPECT_TRUE(Json::parse(*read_file(path)).is_object());
    // Nothing is left beside the file.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"app_data.json"});
}

// A 256 KiB value (256 << 10 = 262144 bytes) makes each write long enough for reads to overlap it.
// The main thread reads while 60 saves run; a missing file or one that is not an object counts as
// cut.
TEST(StoreAtomicSave, ReaderNeverSeesACutFileWhileSavesRun) {
    TempDir dir;
    const std::string path = dir / "app_data.json";
    auto clock = std::make_shared<ManualSaveScheduler>();
    auto store = open_manual(path, clock);
    store->set("big", std::string(256 << 10, 'x'));
    ASSERT_TRUE(store->save().has_value());

    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; i < 60; ++i) {
            store->set("counter", i);
            (void)store->save();
        }
        done = true;
    });
    int reads = 0, cut = 0;
    while (!done) {
        auto text = read_file(path);
        ++reads;
        if (!text || !Json::parse(*text, nullptr, false).is_object())
            ++cut;
    }
    writer.join();
    EXPECT_EQ(cut, 0) << "of " << reads << " reads";
}

// A child process saves a 1 MiB value in an endless loop and is killed at a random point. What
// remains must parse as an object holding that value, and reopening must clear the killed save's
// temporary file. The fixed seed makes the kill times the same on every run.
TEST(StoreAtomicSave, KilledDuringAStormOfSavesLeavesAParseableFile) {
    TempDir dir;
    const std::string path = dir / "app_data.json";
    // Large enough that writing the file takes a fair share of each save.
    const Json big = std::string(1 << 20, 'x');
    std::mt19937 random(20240611);

    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this loop; it ends only by the kill below.
        if (child == 0) {
            ::close(ready[0]);
            // A manual clock in the child, so only its explicit saves write.
            auto clock = std::make_shared<ManualSaveScheduler>();
            auto store = open_manual(path, clock);
            for (std::uint64_t i = 0;; ++i) {
                store->set("big", big);
                store->set("counter", i);
                (void)store->save();
                // One byte per finished save tells the parent how far the child has got.
                char byte = 1;
                (void)!::write(ready[1], &byte, 1);
            }
        }
        ::close(ready[1]);
        // Two completed saves give the length of one; then kill at a random
        // point of the next, so kills land in every phase of a save.
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        auto first = std::chrono::steady_clock::now();
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        // The time between the first and second byte is about one save's length.
        auto period = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first);
        // A delay from 0 to the whole period, in microseconds, so kills fall in every phase of a
        // save.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (period.count() + 1)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);

        auto text = read_file(path);
        ASSERT_TRUE(text.has_value());
        Json parsed = Json::parse(*text, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << "cut file of " << text->size() << " bytes";
        // Every save writes the same "big" value, and the first finished before the kill, so
        // whichever save's file is in place holds it.
        EXPECT_EQ(parsed.at("big"), big);

        // Regression: the killed save's temporary file outlived the next start.
        auto reopened = open_manual(path, std::make_shared<ManualSaveScheduler>());
        // The folder is reused each round, so this checks that nothing gathers across the 25
        // kills.
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"app_data.json"});
    }
}
