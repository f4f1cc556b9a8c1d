// GTK 3 + WebKitGTK 4.1 backend: the application object, windows with their
// web views, the local-origin URI scheme and the page-call channel.
#pragma once

#include "core/main_queue.hpp"

#include <tressal/app.hpp>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tressal::gtk {

class GtkApp final : public App {
public:
    explicit GtkApp(AppContext context);
    ~GtkApp() override;

    bool post_to_main(std::function<void()> task) override;
    bool on_main_thread() const override;

    // Posted tasks start running from here on; the setup hook calls it once
    // it has run. Main thread.
    void start_posted_tasks();
    // The loop has ended (or will never run): posted tasks still queued are
    // dropped and later posts fail. Main thread.
    void end_posted_tasks();

    WebKitWebContext* web_context() const { return m_web_context; }
    void create_web_context();

    // Called when a window is gone; quits the loop after the last one.
    void window_destroyed(const std::string& label);

    std::vector<std::unique_ptr<Plugin>> plugins;
    CommandHandler handler;

private:
    std::thread::id m_main_thread;
    // Dispatches the posted tasks from the default main context.
    GSource* m_task_source = nullptr;
    MainQueue m_tasks;
    WebKitWebContext* m_web_context = nullptr;
};

// The engine's reply slot for one page call, and one call on its way to the
// gate (gtk_channel.cpp).
struct PendingReply;
struct InboundCall;

class GtkWebWindow final : public Window {
public:
    GtkWebWindow(std::shared_ptr<GtkApp> app, WindowConfig config);
    ~GtkWebWindow() override;

    // Creates the widgets and starts loading; main thread.
    plat::Result<void> create(const std::vector<InitScript>& init_scripts);

    const std::string& label() const override { return m_label; }
    AppHandle app() const override;

    plat::Result<void> set_position(std::int32_t x, std::int32_t y) override;
    plat::Result<void> set_size(std::uint32_t width, std::uint32_t height) override;
    plat::Result<void> center() override;
    plat::Result<void> set_fullscreen(bool on) override;
    plat::Result<void> maximize() override;
    plat::Result<void> unmaximize() override;
    plat::Result<void> minimize() override;
    plat::Result<void> unminimize() override;
    plat::Result<void> show() override;
    plat::Result<void> hide() override;
    plat::Result<void> focus() override;
    plat::Result<void> set_title(std::string_view title) override;
    plat::Result<void> close() override;

    plat::Result<bool> is_minimized() const override;
    plat::Result<bool> is_maximized() const override;
    plat::Result<bool> is_fullscreen() const override;
    plat::Result<bool> is_visible() const override;
    plat::Result<bool> is_focused() const override;

    void add_event_listener(WindowEventListener listener) override;
    void eval_script(std::string script) override;
    plat::Result<void> navigate(std::string_view url) override;
    void deliver_event(std::string_view event, const std::string& payload_json) override;
    void set_page_listening(std::string_view event, bool listening) override;

    // Geometry and property queries and destroy (see window.hpp); main thread
    // or posted there.
    plat::Result<std::optional<std::string>> title() const override;
    plat::Result<std::optional<PhysicalSize>> inner_size() const override;
    plat::Result<std::optional<PhysicalSize>> outer_size() const override;
    plat::Result<std::optional<PhysicalPosition>> inner_position() const override;
    plat::Result<std::optional<PhysicalPosition>> outer_position() const override;
    plat::Result<std::optional<double>> scale_factor() const override;
    plat::Result<std::optional<bool>> flag(WindowFlag which) const override;
    plat::Result<Provided> destroy() override;

    WebKitWebView* web_view() const { return m_web_view; }

private:
    // Runs `op` on the main thread, within the call when already there.
    plat::Result<void> on_main(const std::function<plat::Result<void>()>& op) const;
    plat::Result<bool> query(const std::function<bool()>& op) const;
    template <typename T>
    plat::Result<std::optional<T>> answer(const std::function<T()>& op) const;
    void emit(const WindowEvent& event);

    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
    static void on_destroy(GtkWidget*, gpointer);
    static gboolean on_focus_change(GtkWidget*, GdkEventFocus*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);

    // Page calls (gtk_channel.cpp): the bridge and page-side scripts and the
    // script-message handler in the framework's own script world.
    void install_page_channel(WebKitUserContentManager* content);
    void remove_page_channel();
    static gboolean on_page_call(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
    // Keeps a dropped call's reply unanswered until the document goes away.
    void park_reply(std::shared_ptr<PendingReply> reply);
    // Hands the calls at the front of the inbox that are read to the gate, in
    // the order they arrived; main thread.
    void deliver_ready_calls();
    void deliver_call(InboundCall& inbound);
    // The steps of a long call (a large argument), main thread.
    void check_long_call_head(InboundCall& inbound);
    void start_next_long_call();
    void grow_long_call(const std::shared_ptr<InboundCall>& inbound, size_t size);
    void copy_long_call_parts(const std::shared_ptr<InboundCall>& inbound);
    void read_long_call(const std::shared_ptr<InboundCall>& inbound);
    void fail_long_call(InboundCall& inbound, const char* why);
    void long_call_done();

    std::weak_ptr<GtkApp> m_app;
    WindowConfig m_config;
    std::string m_label;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_web_view = nullptr;
    GdkWindowState m_state = GdkWindowState(0);
    std::int32_t m_last_x = INT32_MIN, m_last_y = INT32_MIN;
    std::uint32_t m_last_width = 0, m_last_height = 0;
    std::vector<WindowEventListener> m_listeners;

    mutable std::mutex m_page_mutex;
    std::map<std::string, int, std::less<>> m_page_events;
    WebKitUserContentManager* m_content = nullptr;  // our ref while the channel is installed
    std::vector<std::shared_ptr<PendingReply>> m_parked;  // main thread only
    // Calls in arrival order while a long one before them is still being read;
    // main thread only.
    std::deque<std::shared_ptr<InboundCall>> m_inbox;
};

// Registers the local-origin scheme on the context.
void register_schemes(GtkApp& app, WebKitWebContext* context);

}  // namespace tressal::gtk
