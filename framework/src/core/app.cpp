/*
 * Event delivery, window bookkeeping and main-thread hand-off for the app, plus the builder's
 * chained setters. Windows are kept by label under m_windows_mutex, and native listeners are kept
 * by id under m_listeners_mutex. Each emit first copies the windows or listeners it needs and then
 * calls them without holding the lock. run_on_main_sync posts work to the main thread and blocks
 * the caller until that work has run or been discarded.
 */
#include <tressal/app.hpp>

#include <plat/os.hpp>
#include <plat/paths.hpp>

#include <condition_variable>
#include <cstdio>

namespace tressal {

// Each setter replaces any earlier value and returns the builder so that calls chain; plugin()
// appends instead.
AppBuilder& AppBuilder::menu(MenuHook hook) {
    m_menu = std::move(hook);
    return *this;
}

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    m_plugins.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    m_handler = std::move(handler);
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}

// The shown body always succeeds, and the handle is not used.
plat::Result<Menu> make_menu(const AppHandle&, std::vector<std::string> items) {
    return Menu{std::move(items)};
}

// The caller gets a shared owner, so the window stays usable even if it is unregistered meanwhile;
// an unknown label gives nullptr.
std::shared_ptr<Window> App::find_window_by_label(std::string_view label) const {
    std::lock_guard lock(m_windows_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
}

// The copy lets callers walk the windows and call into them without holding m_windows_mutex.
std::vector<std::shared_ptr<Window>> App::list_windows() const {
    std::lock_guard lock(m_windows_mutex);
    std::vector<std::shared_ptr<Window>> out;
    out.reserve(m_windows.size());
    for (const auto& [label, window] : m_windows)
        out.push_back(window);
    return out;
}

void App::register_window(std::shared_ptr<Window> window) {
    std::lock_guard lock(m_windows_mutex);
    // The label must be read before the move: in an assignment the right side is evaluated before
    // the left, so `window` would already be moved-from when the key is built.
    std::string label = window->label();
    // A window with an existing label replaces the earlier one.
    m_windows[std::move(label)] = std::move(window);
}

void App::unregister_window(std::string_view label) {
    std::lock_guard lock(m_windows_mutex);
    if (auto it = m_windows.find(label); it != m_windows.end())
        m_windows.erase(it);
}

// Delivery works from a snapshot, so windows added or removed during delivery do not affect this
// pass; native listeners are told once, after the windows. This always returns success.
plat::Result<void> App::emit_to_all(std::string_view event, std::string payload_json) {
    for (const auto& window : list_windows())
        window->deliver_event(event, payload_json);
    notify_native(event, payload_json);
    return {};
}

// An unknown label is not an error: no window receives the event, but native listeners are still
// notified.
plat::Result<void> App::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
    if (auto window = find_window_by_label(label))
        window->deliver_event(event, payload_json);
    notify_native(event, payload_json);
    return {};
}

void App::notify_native(std::string_view event, const std::string& payload_json) {
    // Listeners run outside the lock, so they may listen or emit themselves.
    std::vector<EventListener> natives;
    {
        std::lock_guard lock(m_listeners_mutex);
        for (const auto& [id, entry] : m_listeners)
            if (entry.first == event)
                natives.push_back(entry.second);
    }
    for (const auto& listener : natives)
        listener(payload_json);
}

// Ids come from a counter that only grows, so an id is not reused until the counter wraps;
// unlisten with an unknown id does nothing.
ListenerId App::listen(std::string event, EventListener listener) {
    std::lock_guard lock(m_listeners_mutex);
    ListenerId id = m_next_listener++;
    m_listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
    return id;
}

void App::unlisten(ListenerId id) {
    std::lock_guard lock(m_listeners_mutex);
    m_listeners.erase(id);
}

// On the main thread the task runs inline; posting it and then waiting would block the very loop
// that has to run it.
plat::Result<void> App::run_on_main_sync(const std::function<void()>& task) {
    if (on_main_thread()) {
        task();
        return {};
    }
    struct Sync {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        bool ran = false;
    };
    // Signals the waiter when the posted task is destroyed, whether it ran or
    // was dropped because the loop ended.
    struct Completion {
        explicit Completion(std::shared_ptr<Sync> s) : sync(std::move(s)) {}
        Completion(const Completion&) = delete;
        Completion& operator=(const Completion&) = delete;
        std::shared_ptr<Sync> sync;
        bool ran = false;
        ~Completion() {
            std::lock_guard lock(sync->mutex);
            sync->done = true;
            sync->ran = ran;
            sync->cv.notify_one();
        }
    };
    // Sync is shared between this waiter and the Completion, so it outlives whichever of the two
    // finishes last.
    auto sync = std::make_shared<Sync>();
    {
        // The inner scope drops this thread's reference at once, so the Completion's destructor
        // runs only when the posted closure is destroyed. Without this, the wait below could never
        // end.
        auto completion = std::make_shared<Completion>(sync);
        // `task` is captured by reference; the wait below keeps the caller's object alive until
        // the closure is gone.
        post_to_main([completion, &task] {
            task();
            // This is set only after task() returns; a closure discarded unrun leaves it false.
            completion->ran = true;
        });
    }
    std::unique_lock lock(sync->mutex);
    // The predicate covers spurious wakeups and the case where the notify came before the wait
    // began.
    sync->cv.wait(lock, [&] { return sync->done; });
    if (!sync->ran)
        return plat::make_error("the event loop has ended");
    return {};
}

plat::Result<std::string> App::app_data_dir() const {
    // The path is the data home joined with the configured identifier; a failure to find the data
    // home is returned as it is.
    auto home = PLAT_TRY(plat::data_home_dir());
    return plat::resolve_in_base_dir(home, config().identifier);
}

}  // namespace tressal
