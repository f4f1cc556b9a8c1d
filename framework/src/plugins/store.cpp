#include <tressal/store.hpp>

#include "core/json_reader.hpp"

#include <plat/atomic_file.hpp>
#include <plat/file.hpp>
#include <plat/paths.hpp>

#include <cstdio>
#include <map>
#include <vector>

namespace tressal::store {

namespace {

// Text values that are not valid UTF-8 are written with replacement
// characters rather than failing the whole save.
std::string dump_json(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string change_payload(const std::string& path, std::uint64_t resource_id, const std::string& key,
                           const Json& value) {
    std::string out = "{\"path\":";
    out += dump_json(Json(path), -1);
    out += ",\"resourceId\":";
    out += std::to_string(resource_id);
    out += ",\"key\":";
    out += dump_json(Json(key), -1);
    out += ",\"value\":";
    out += dump_json(value, -1);
    out += ",\"exists\":true}";
    return out;
}

// One line on the error stream: the error names the file and gives the
// system's text, never the content.
void report_failed_save(const plat::Error& error) {
    std::fprintf(stderr, "store: save failed: %s\n", error.message.c_str());
}

class RuntimeScheduler final : public SaveScheduler {
public:
    std::shared_ptr<TimerHandle> schedule_after(std::chrono::milliseconds delay,
                                                std::function<void()> task) override {
        return Runtime::shared().schedule_after(delay, std::move(task));
    }
};

}  // namespace

std::shared_ptr<SaveScheduler> runtime_save_scheduler() {
    static const auto scheduler = std::make_shared<RuntimeScheduler>();
    return scheduler;
}

std::string serialize_table(const Json& table) {
    // Objects are std::map-backed, so members come out sorted by key in byte order.
    return dump_json(table, 2);
}

std::optional<Json> parse_table(std::string_view text) {
    // Files have always been read as the JSON library reads them, which stops
    // at a NUL.
    text = text.substr(0, text.find('\0'));
    // A deeper value is refused as it is read, so that no later step (copies,
    // comparisons and the save all recurse) meets it, and so that the save,
    // which indents each level, stays in proportion to the file.
    bool too_deep = false;
    auto parsed = read_json(text, max_nesting_depth, &too_deep);
    if (!parsed || too_deep || !parsed->is_object())
        return std::nullopt;
    return parsed;
}

// ---- Store -----------------------------------------------------------------

Store::Store(std::string path, Options options, Json table)
    : m_path(std::move(path)),
      m_resource_id(options.resource_id),
      m_on_change(std::move(options.on_change)),
      m_scheduler(options.scheduler ? std::move(options.scheduler) : runtime_save_scheduler()),
      m_save_delay(options.save_delay),
      m_table(std::move(table)) {}

Store::~Store() {
    if (m_timer)
        m_timer->cancel();
}

std::shared_ptr<Store> Store::open(std::string path, Options options) {
    // Any such file is a dead save's: this store has not saved yet, and one
    // process at a time keeps a store on a file.
    plat::remove_stale_temporaries(path);
    Json table = Json::object();
    if (auto text = plat::read_regular_file(path)) {
        if (auto parsed = parse_table(*text))
            table = std::move(*parsed);
    }
    return std::shared_ptr<Store>(new Store(std::move(path), std::move(options), std::move(table)));
}

std::optional<Json> Store::get(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_table.find(key);
    if (it == m_table.end())
        return std::nullopt;
    return *it;
}

Json Store::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_table;
}

void Store::set(std::string key, Json value) {
    std::string payload;
    {
        std::lock_guard lock(m_mutex);
        if (m_on_change)
            payload = change_payload(m_path, m_resource_id, key, value);
        m_table[std::move(key)] = std::move(value);
    }
    // Outside the lock: a listener may read or set this store again.
    if (m_on_change)
        m_on_change(std::move(payload));
    schedule_save();
}

void Store::schedule_save() {
    std::shared_ptr<TimerHandle> previous;
    std::uint64_t generation;
    {
        std::lock_guard lock(m_delay_mutex);
        generation = ++m_generation;
        m_pending_generation = generation;
        previous = std::move(m_timer);
    }
    // A wait that already started running sees it is no longer the current
    // one and returns without saving, so a failed cancel still restarts.
    if (previous)
        previous->cancel();

    std::weak_ptr<Store> weak = weak_from_this();
    auto timer = m_scheduler->schedule_after(m_save_delay, [weak, generation] {
        if (auto self = weak.lock())
            self->on_delay_elapsed(generation);
    });

    std::lock_guard lock(m_delay_mutex);
    if (m_generation == generation && m_pending_generation == generation)
        m_timer = std::move(timer);
    // Otherwise a newer set or a save overtook us; our wait finds itself stale.
}

void Store::cancel_pending_save() {
    std::shared_ptr<TimerHandle> previous;
    {
        std::lock_guard lock(m_delay_mutex);
        ++m_generation;
        m_pending_generation = 0;
        previous = std::move(m_timer);
    }
    if (previous)
        previous->cancel();
}

void Store::on_delay_elapsed(std::uint64_t generation) {
    {
        std::lock_guard lock(m_delay_mutex);
        if (m_pending_generation != generation)
            return;  // restarted or cancelled meanwhile
        m_pending_generation = 0;
        m_timer.reset();
    }
    // The table stays in memory and the next save writes it all; the line
    // is the only trace a lost window state leaves.
    if (auto written = write_now(); !written)
        report_failed_save(written.error());
}

plat::Result<void> Store::save() {
    cancel_pending_save();
    return write_now();
}

plat::Result<void> Store::write_now() {
    std::lock_guard lock(m_mutex);
    std::string text = serialize_table(m_table);
    auto written = plat::write_file_atomically(m_path, text);
    if (written)
        ++m_write_count;
    return written;
}

bool Store::save_pending() const {
    std::lock_guard lock(m_delay_mutex);
    return m_pending_generation != 0;
}

std::uint64_t Store::write_count() const {
    std::lock_guard lock(m_mutex);
    return m_write_count;
}

// ---- Registry and plugin -----------------------------------------------------

namespace {

// Every store opened through an application, by full path. Lives in the
// application's state so that stores last as long as the application.
struct StoreRegistry {
    std::shared_ptr<SaveScheduler> scheduler;
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Store>, std::less<>> stores;
    std::uint64_t next_resource_id = 1;

    std::vector<std::shared_ptr<Store>> all() {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<Store>> out;
        for (const auto& [path, store] : stores)
            out.push_back(store);
        return out;
    }
};

std::mutex g_registry_create_mutex;

StoreRegistry& registry_of(const AppHandle& app, std::shared_ptr<SaveScheduler> scheduler = nullptr) {
    std::lock_guard lock(g_registry_create_mutex);
    if (auto* existing = app->state<StoreRegistry>())
        return *existing;
    auto created = std::make_shared<StoreRegistry>();
    created->scheduler = scheduler ? std::move(scheduler) : runtime_save_scheduler();
    app->manage(created);
    return *created;
}

class StorePlugin final : public Plugin {
public:
    explicit StorePlugin(std::shared_ptr<SaveScheduler> scheduler) : m_scheduler(std::move(scheduler)) {}

    std::string_view name() const override { return "store"; }

    plat::Result<void> initialize(const AppHandle& app) override {
        registry_of(app, m_scheduler);
        return {};
    }

    void on_exit(const AppHandle& app) override {
        for (const auto& store : registry_of(app).all())
            if (auto saved = store->save(); !saved)
                report_failed_save(saved.error());
    }

private:
    std::shared_ptr<SaveScheduler> m_scheduler;
};

}  // namespace

std::unique_ptr<Plugin> store_plugin(std::shared_ptr<SaveScheduler> scheduler) {
    return std::make_unique<StorePlugin>(std::move(scheduler));
}

plat::Result<std::shared_ptr<Store>> open_store(const AppHandle& app, std::string_view file_name) {
    std::string path = plat::resolve_in_base_dir(PLAT_TRY(app->app_data_dir()), file_name);
    auto& registry = registry_of(app);

    std::lock_guard lock(registry.mutex);
    if (auto it = registry.stores.find(path); it != registry.stores.end())
        return it->second;

    Store::Options options;
    options.resource_id = registry.next_resource_id++;
    options.scheduler = registry.scheduler;
    // Weak: the application owns the registry, which owns the store.
    std::weak_ptr<App> weak_app = app;
    options.on_change = [weak_app](std::string payload) {
        if (auto strong = weak_app.lock())
            (void)strong->emit_to_all(change_event, std::move(payload));  // undeliverable: dropped
    };
    auto store = Store::open(path, std::move(options));
    registry.stores.emplace(std::move(path), store);
    return store;
}

std::optional<Json> store_get(const std::shared_ptr<Store>& store, std::string_view key) {
    return store->get(key);
}

void store_set(const std::shared_ptr<Store>& store, std::string key, Json value) {
    store->set(std::move(key), std::move(value));
}

}  // namespace tressal::store
