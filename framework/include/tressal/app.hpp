// The application: builder, plugins, run loop, window table and events.
#pragma once

#include <plat/result.hpp>
#include <tressal/config.hpp>
#include <tressal/ipc.hpp>
#include <tressal/json.hpp>
#include <tressal/window.hpp>

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace tressal {

class App;
using AppHandle = std::shared_ptr<App>;

struct Menu {
    std::vector<std::string> items;
};

// make_menu: a menu with the given items.
plat::Result<Menu> make_menu(const AppHandle& app, std::vector<std::string> items);

// A plugin joins the application in the order added. Hooks run on the main thread.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // While the application is built, before the event loop and any window.
    virtual plat::Result<void> initialize(const AppHandle&) { return {}; }
    // At the exit notification, after the event loop has ended.
    virtual void on_exit(const AppHandle&) {}
    // A "plugin:<name>|<command>" call that passed the gate; false declines it.
    virtual bool on_command(const AppHandle&, CommandCall&) { return false; }
};

using MenuHook = std::function<plat::Result<Menu>(const AppHandle&)>;
using SetupHook = std::function<plat::Result<void>(const AppHandle&)>;

class AppBuilder;
namespace detail {
plat::Result<SetupHook> start_app(const AppHandle& app, AppBuilder& builder,
                                  std::vector<std::unique_ptr<Plugin>>& plugins, CommandHandler& handler);
}  // namespace detail

class AppBuilder {
public:
    AppBuilder() = default;  // new_app_builder: no menu hook, declining handler, no-op setup
    AppBuilder& menu(MenuHook hook);
    AppBuilder& plugin(std::unique_ptr<Plugin> plugin);  // add_plugin
    AppBuilder& invoke_handler(CommandHandler handler);
    AppBuilder& setup(SetupHook hook);

private:
    friend plat::Result<SetupHook> detail::start_app(const AppHandle&, AppBuilder&,
                                                     std::vector<std::unique_ptr<Plugin>>&, CommandHandler&);
    MenuHook m_menu;
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    CommandHandler m_handler;
    SetupHook m_setup;
};

// Builds the application and runs the event loop on the calling (main)
// thread. On a normal close the process ends with code 0 from inside; it
// returns only an error.
plat::Result<void> run_app(AppBuilder builder, AppContext context);

using ListenerId = std::uint64_t;
using EventListener = std::function<void(std::string_view payload_json)>;

class App : public std::enable_shared_from_this<App> {
public:
    virtual ~App() = default;

    const AppContext& context() const { return m_context; }
    const AppConfig& config() const { return m_context.config; }

    // The window of that label, or null. Takes the window table's lock.
    std::shared_ptr<Window> find_window_by_label(std::string_view label) const;
    // Every window, in no particular order. Takes the window table's lock.
    std::vector<std::shared_ptr<Window>> list_windows() const;

    // Delivers an event to the listeners of `event` in every web view and to
    // native listeners. Any thread; does not wait for pages.
    plat::Result<void> emit_to_all(std::string_view event, std::string payload_json);
    // Delivers to the web view of one label only (and native listeners).
    plat::Result<void> emit_to(std::string_view label, std::string_view event, std::string payload_json);

    // Native listeners; they run on the thread that emits.
    ListenerId listen(std::string event, EventListener listener);
    void unlisten(ListenerId id);

    // Queues `task` to run on the main thread, from the event loop, after
    // every task posted before it. Any thread; the contract every backend
    // keeps:
    // - it never runs within the call, not even when called on the main
    //   thread;
    // - posted before the loop runs (while plugins start, say), it waits and
    //   runs once the loop runs, after the setup hook;
    // - posted after the loop has ended, it is destroyed unrun and the call
    //   returns false; tasks still queued when the loop ends (or when it
    //   never runs) are destroyed on the main thread without running.
    // Whatever `task` owns is released on the main thread, or on the caller's
    // when it returns false.
    virtual bool post_to_main(std::function<void()> task) = 0;
    // True on the thread that runs the event loop.
    virtual bool on_main_thread() const = 0;
    // Runs `task` on the main thread and waits for it: within the call on the
    // main thread, otherwise posted as above. Fails, without having run
    // `task`, when the loop ends (or has ended) before it ran.
    plat::Result<void> run_on_main_sync(const std::function<void()>& task);

    // The app data folder: the data home (plat::data_home_dir) joined with
    // the bundle identifier by the system's rules.
    plat::Result<std::string> app_data_dir() const;

    // Typed state owned by the app (plugins keep their state here).
    template <typename T>
    T* state() const {
        std::lock_guard lock(m_state_mutex);
        auto it = m_state.find(std::type_index(typeid(T)));
        return it == m_state.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second).get();
    }
    template <typename T>
    void manage(std::shared_ptr<T> value) {
        std::lock_guard lock(m_state_mutex);
        m_state[std::type_index(typeid(T))] = std::move(value);
    }

    // Backend bookkeeping.
    void register_window(std::shared_ptr<Window> window);
    void unregister_window(std::string_view label);

protected:
    explicit App(AppContext context) : m_context(std::move(context)) {}

    AppContext m_context;

private:
    void notify_native(std::string_view event, const std::string& payload_json);

    mutable std::mutex m_windows_mutex;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> m_windows;

    mutable std::mutex m_listeners_mutex;
    std::map<ListenerId, std::pair<std::string, EventListener>> m_listeners;
    ListenerId m_next_listener = 1;

    mutable std::mutex m_state_mutex;
    std::map<std::type_index, std::any> m_state;
};

}  // namespace tressal
