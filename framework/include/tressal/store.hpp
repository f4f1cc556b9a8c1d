// The key-value store plugin: JSON tables bound to files in the app data
// folder, saved a short while after the last change and once more at exit.
#pragma once

#include <plat/result.hpp>
#include <tressal/app.hpp>
#include <tressal/json.hpp>
#include <tressal/runtime.hpp>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tressal::store {

// Name of the application event sent on every set.
inline constexpr std::string_view change_event = "store://change";

// How long a store waits after the last set before it saves.
inline constexpr std::chrono::milliseconds default_save_delay{100};

// Runs the delayed saves. The default is the shared runtime; tests put a
// controllable clock here.
class SaveScheduler {
public:
    virtual ~SaveScheduler() = default;
    // Runs `task` once `delay` has passed, on any thread, unless cancelled first.
    virtual std::shared_ptr<TimerHandle> schedule_after(std::chrono::milliseconds delay,
                                                        std::function<void()> task) = 0;
};

// The scheduler backed by Runtime::shared(); the runtime starts at first use.
std::shared_ptr<SaveScheduler> runtime_save_scheduler();

// Receives the compact JSON payload of each change. Called on the thread that
// set, without any store lock held, so it may call back into the store.
using ChangeSink = std::function<void(std::string payload_json)>;

// The whole table as the file holds it: two-space indent, object members
// sorted by key in byte order, "{}" for an empty object, no final line break.
std::string serialize_table(const Json& table);

// Deepest nesting of objects and arrays a file may hold, the top-level
// object counting as one.
inline constexpr std::size_t max_nesting_depth = 512;

// The table a file's text stands for: its members when the text is exactly
// one JSON object nested no deeper than max_nesting_depth, nothing otherwise.
std::optional<Json> parse_table(std::string_view text);

// One table bound to one file. Thread-safe: a single lock guards the table
// and is held by every get and set and by a save for the whole of
// serialising and writing.
class Store : public std::enable_shared_from_this<Store> {
public:
    struct Options {
        std::uint64_t resource_id = 0;
        ChangeSink on_change;                      // may be empty
        std::shared_ptr<SaveScheduler> scheduler;  // null: the runtime
        std::chrono::milliseconds save_delay = default_save_delay;
    };

    // Removes the temporary files that saves killed midway left beside
    // `path`, then reads `path`: missing, not a regular file, unreadable, not
    // exactly one JSON object or nested too deep gives an empty table and
    // leaves the file alone. Never waits on a pipe or device. Any thread,
    // once per file and process, while no other process saves to it.
    static std::shared_ptr<Store> open(std::string path, Options options);

    ~Store();

    const std::string& path() const { return m_path; }
    std::uint64_t resource_id() const { return m_resource_id; }

    // A copy of the value under `key`, or nothing. Any thread.
    std::optional<Json> get(std::string_view key) const;

    // Replaces or adds the entry, sends the change payload, then starts (or
    // restarts) the delayed save. Any thread.
    void set(std::string key, Json value);

    // Cancels a pending delayed save, then writes the whole table now.
    // Any thread. Failure leaves the table as it is for the next save.
    plat::Result<void> save();

    // A copy of the whole table. Any thread.
    Json snapshot() const;

    // True while a delayed save waits.
    bool save_pending() const;

    // Number of writes that reached the disk since open.
    std::uint64_t write_count() const;

    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

private:
    Store(std::string path, Options options, Json table);

    void schedule_save();
    void cancel_pending_save();
    void on_delay_elapsed(std::uint64_t generation);
    plat::Result<void> write_now();

    const std::string m_path;
    const std::uint64_t m_resource_id;
    const ChangeSink m_on_change;
    const std::shared_ptr<SaveScheduler> m_scheduler;
    const std::chrono::milliseconds m_save_delay;

    mutable std::mutex m_mutex;  // the table and the file
    Json m_table;
    std::uint64_t m_write_count = 0;

    // The delayed save. Kept apart from the table lock: a timer is never
    // started or cancelled while the table lock is held.
    mutable std::mutex m_delay_mutex;
    std::uint64_t m_generation = 0;          // bumped for every new wait
    std::uint64_t m_pending_generation = 0;  // 0: no wait pending
    std::shared_ptr<TimerHandle> m_timer;
};

// The plugin "store". At the exit notification it cancels pending waits and
// saves every open store once more, changed or not. `scheduler` null: the runtime.
std::unique_ptr<tressal::Plugin> store_plugin(std::shared_ptr<SaveScheduler> scheduler = nullptr);

// Opens `file_name` in the app data folder; the same file opened again in
// this process gives the same store. Fails only when the data folder cannot
// be determined. Any thread.
plat::Result<std::shared_ptr<Store>> open_store(const tressal::AppHandle& app, std::string_view file_name);

// A copy of the entry under `key`, or nothing when absent. Any thread.
std::optional<tressal::Json> store_get(const std::shared_ptr<Store>& store, std::string_view key);

// Replaces or adds an entry, sends "store://change", schedules the save. Any thread.
void store_set(const std::shared_ptr<Store>& store, std::string key, tressal::Json value);

// The boolean form; exactly bool, so text or numbers never slip in as flags.
template <std::same_as<bool> B>
void store_set(const std::shared_ptr<Store>& store, std::string key, B value) {
    store_set(store, std::move(key), tressal::Json(static_cast<bool>(value)));
}

}  // namespace tressal::store
