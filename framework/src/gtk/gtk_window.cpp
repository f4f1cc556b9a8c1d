/*
 * Wraps one GTK toplevel holding one WebKit view. create builds both from the window
 * configuration: page channel and init scripts first, then settings, signals, window-manager
 * functions, placement, and finally the first load. The public setters and getters may be called
 * from any thread; each one funnels through on_main, which runs the operation on the main thread,
 * either directly or by waiting for it, and fails once the window is closed. Sizes and positions
 * cross this interface in physical pixels and are divided or multiplied by the widget's integer
 * scale. GTK signal handlers keep m_state and the last geometry up to date and turn changes into
 * WindowEvents for the listeners. on_destroy tears everything down and tells the app.
 */
#include "gtk/gtk_backend.hpp"

#include "core/gate.hpp"

#include <cmath>
#include <cstdio>

namespace tressal::gtk {

namespace {

// Clamped to at least 1, so to_logical never divides by zero.
int scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

// Rounds half away from zero; a physical 1001 at scale 2 gives 500.5 and so 501.
gint to_logical(double physical, int scale) { return static_cast<gint>(std::lround(physical / scale)); }

// Wraps the RGBA rows (width * 4 bytes each, 8 bits per channel, with alpha) without a destroy
// function, so the pixbuf never frees the bytes.
GdkPixbuf* icon_pixbuf(const IconView& icon) {
    // The bytes are compiled in and live as long as the process.
    return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                    static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr,
                                    nullptr);
}

}  // namespace

// The label is fixed here; the page-call gate and window_destroyed identify the window by it.
GtkWebWindow::GtkWebWindow(std::shared_ptr<GtkApp> app, WindowConfig config)
    : m_app(app), m_config(std::move(config)), m_label(m_config.label) {}

// Disconnects the content-manager handlers that carry this pointer and drops any queued or parked
// calls.
GtkWebWindow::~GtkWebWindow() { remove_page_channel(); }

AppHandle GtkWebWindow::app() const { return m_app.lock(); }

// The order matters. The content manager must hold the page channel and init scripts before the
// view is built with it; the window must be realized before its window-manager functions can be
// set; and the first load comes last. The app is dereferenced without a check, so it must be
// alive.
plat::Result<void> GtkWebWindow::create(const std::vector<InitScript>& init_scripts) {
    auto app = m_app.lock();
    const WindowConfig& c = m_config;

    // If this fails, nothing else has been created yet.
    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!m_window)
        return plat::make_error("cannot create the window");
    gtk_window_set_title(GTK_WINDOW(m_window), c.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window), static_cast<gint>(c.width), static_cast<gint>(c.height));
    gtk_window_set_resizable(GTK_WINDOW(m_window), c.resizable);
    gtk_window_set_decorated(GTK_WINDOW(m_window), c.decorations);
    gtk_window_set_deletable(GTK_WINDOW(m_window), c.closable);
    gtk_window_set_keep_above(GTK_WINDOW(m_window), c.always_on_top);
    gtk_window_set_keep_below(GTK_WINDOW(m_window), c.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(m_window), c.skip_taskbar);
    // skip_taskbar drives both the taskbar hint and the pager hint.
    gtk_window_set_skip_pager_hint(GTK_WINDOW(m_window), c.skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(m_window), c.focus);
    gtk_window_set_accept_focus(GTK_WINDOW(m_window), c.focus);

    GdkGeometry hints{};
    int hint_mask = 0;
    // A single bound still sets both sides: with only min_width given, the minimum height is 0.
    if (c.min_width || c.min_height) {
        hints.min_width = static_cast<gint>(c.min_width.value_or(0));
        hints.min_height = static_cast<gint>(c.min_height.value_or(0));
        hint_mask |= GDK_HINT_MIN_SIZE;
    }
    if (c.max_width || c.max_height) {
        // A missing maximum falls back to G_MAXINT16, so only the given side actually limits the
        // window.
        hints.max_width = static_cast<gint>(c.max_width.value_or(G_MAXINT16));
        hints.max_height = static_cast<gint>(c.max_height.value_or(G_MAXINT16));
        hint_mask |= GDK_HINT_MAX_SIZE;
    }
    // Without any bound, no geometry hints are set at all.
    if (hint_mask)
        gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GdkWindowHints(hint_mask));

    if (const auto& icon = app->context().default_window_icon) {
        if (GdkPixbuf* pixbuf = icon_pixbuf(*icon)) {
            gtk_window_set_icon(GTK_WINDOW(m_window), pixbuf);
            g_object_unref(pixbuf);
        }
    }

    // install_page_channel keeps its own reference in m_content; the reference taken here is
    // dropped once the view holds the manager.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    install_page_channel(content);
    // Documents on the local scheme and host, any port, as the gate counts
    // them local; the engine compares the host without regard to case.
    static const std::string local_pattern = std::string(LOCAL_SCHEME) + "://" + std::string(LOCAL_HOST) + "/*";
    // A null-terminated block list with a single pattern that matches every path on the local
    // host.
    const char* const not_local[] = {local_pattern.c_str(), nullptr};
    // Set when any init script is MainFrameNotLocal; only then is the response-policy guard
    // connected.
    bool guard_local_documents = false;
    for (const auto& init : init_scripts) {
        const bool outside_local = init.scope == InitScriptScope::MainFrameNotLocal;
        guard_local_documents = guard_local_documents || outside_local;
        // The address list keeps the script out of local addresses; the guard
        // in the script itself goes by the document's origin, which also
        // catches local-origin documents whose address says otherwise
        // (about:blank or about:srcdoc opened by a local page).
        const std::string source = outside_local ? outside_local_origin_only(init.source) : init.source;
        // Top frame only, at document start. Not-local scripts get the block list; all others get
        // none and so run in every top-frame document.
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                          outside_local ? not_local : nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, c.devtools);
    webkit_settings_set_enable_javascript(settings, !c.javascript_disabled);
    // Page script cannot open windows without a user action.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (c.user_agent)
        webkit_settings_set_user_agent(settings, c.user_agent->c_str());

    // Built on the app's shared web context, which is where the local scheme handler is
    // registered.
    m_web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context(),
                                              "user-content-manager", content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    // The window is destroyed and cleared, so later on_main calls report it as closed.
    if (!m_web_view) {
        gtk_widget_destroy(m_window);
        m_window = nullptr;
        return plat::make_error("cannot create the web view");
    }
    // Lets code that holds only the view find this window.
    g_object_set_data(G_OBJECT(m_web_view), "tressal-window", this);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_web_view));
    gtk_widget_show(GTK_WIDGET(m_web_view));

    // Every handler receives the raw this pointer; on_destroy clears the handles so later calls
    // fail cleanly.
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_change), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_change), this);
    g_signal_connect(m_web_view, "load-changed", G_CALLBACK(on_load_changed), this);
    if (guard_local_documents)
        g_signal_connect(m_web_view, "decide-policy", G_CALLBACK(on_decide_policy), this);

    // Realizing creates the GdkWindow before the window is shown, which set_functions needs.
    gtk_widget_realize(m_window);
    if (GdkWindow* gdk = gtk_widget_get_window(m_window)) {
        // Example: with only minimizable false, the value is ALL | MINIMIZE, and the window
        // manager removes just minimize.
        int functions = GDK_FUNC_ALL;
        bool restrict_functions = false;
        if (!c.minimizable) {
            functions |= GDK_FUNC_MINIMIZE;
            restrict_functions = true;
        }
        if (!c.maximizable) {
            functions |= GDK_FUNC_MAXIMIZE;
            restrict_functions = true;
        }
        if (!c.closable) {
            functions |= GDK_FUNC_CLOSE;
            restrict_functions = true;
        }
        // With GDK_FUNC_ALL set, the other bits name what is taken away.
        if (restrict_functions)
            gdk_window_set_functions(gdk, GdkWMFunction(functions));
    }

    // An explicit position needs both x and y; otherwise the window is centred if asked, using its
    // default size.
    if (c.x && c.y)
        gtk_window_move(GTK_WINDOW(m_window), static_cast<gint>(*c.x), static_cast<gint>(*c.y));
    else if (c.center)
        (void)center();
    // Fullscreen wins when both fullscreen and maximized are set.
    if (c.fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(m_window));
    else if (c.maximized)
        gtk_window_maximize(GTK_WINDOW(m_window));

    // The load starts even for a window that stays hidden.
    webkit_web_view_load_uri(m_web_view, c.url.c_str());
    if (c.visible)
        gtk_widget_show(m_window);
    return {};
}

// On the main thread, op runs at once. From any other thread, the caller blocks on
// run_on_main_sync, and m_window is checked again there because the window may close in between.
// This wait is why every caller's op can capture locals by reference.
plat::Result<void> GtkWebWindow::on_main(const std::function<plat::Result<void>()>& op) const {
    auto app = m_app.lock();
    if (!app)
        return plat::make_error("the application is gone");
    if (app->on_main_thread()) {
        if (!m_window)
            return plat::make_error("the window is closed");
        return op();
    }
    plat::Result<void> result;
    auto ran = app->run_on_main_sync([&] { result = m_window ? op() : plat::make_error("the window is closed"); });
    // If scheduling on the main thread fails, its error is returned in place of op's result.
    if (!ran)
        return ran;
    return result;
}

// Turns a bool-returning op into a Result, passing on on_main's error.
plat::Result<bool> GtkWebWindow::query(const std::function<bool()>& op) const {
    bool answer = false;
    auto result = on_main([&]() -> plat::Result<void> {
        answer = op();
        return {};
    });
    if (!result)
        return std::move(result).error();
    return answer;
}

// Physical to logical: x = 300 at scale 2 moves the window to 150.
plat::Result<void> GtkWebWindow::set_position(std::int32_t x, std::int32_t y) {
    return on_main([&]() -> plat::Result<void> {
        int scale = scale_of(m_window);
        gtk_window_move(GTK_WINDOW(m_window), to_logical(x, scale), to_logical(y, scale));
        return {};
    });
}

plat::Result<void> GtkWebWindow::set_size(std::uint32_t width, std::uint32_t height) {
    return on_main([&]() -> plat::Result<void> {
        int scale = scale_of(m_window);
        // Each side is kept at 1 or more logical pixels, since a width of 0 would otherwise reach
        // gtk_window_resize as 0.
        gint w = std::max(1, to_logical(width, scale)), h = std::max(1, to_logical(height, scale));
        gtk_window_resize(GTK_WINDOW(m_window), w, h);
        return {};
    });
}

// Chooses the monitor the window is on, then the primary monitor, then the first monitor, and
// fails when there is none. Example: a work area at x 0 that is 1920 wide and a window 800 wide
// give x = 560.
plat::Result<void> GtkWebWindow::center() {
    return on_main([&]() -> plat::Result<void> {
        GdkDisplay* display = gtk_widget_get_display(m_window);
        GdkWindow* gdk = gtk_widget_get_window(m_window);
        GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        if (!monitor)
            monitor = gdk_display_get_primary_monitor(display);
        if (!monitor)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor)
            return plat::make_error("no monitor to centre on");
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        gint width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
        gtk_window_move(GTK_WINDOW(m_window), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
        return {};
    });
}

plat::Result<void> GtkWebWindow::set_fullscreen(bool on) {
    return on_main([&]() -> plat::Result<void> {
        if (on)
            gtk_window_fullscreen(GTK_WINDOW(m_window));
        else
            gtk_window_unfullscreen(GTK_WINDOW(m_window));
        return {};
    });
}

plat::Result<void> GtkWebWindow::maximize() {
    return on_main([&]() -> plat::Result<void> {
        gtk_window_maximize(GTK_WINDOW(m_window));
        return {};
    });
}

plat::Result<void> GtkWebWindow::unmaximize() {
    return on_main([&]() -> plat::Result<void> {
        gtk_window_unmaximize(GTK_WINDOW(m_window));
        return {};
    });
}

plat::Result<void> GtkWebWindow::minimize() {
    return on_main([&]() -> plat::Result<void> {
        gtk_window_iconify(GTK_WINDOW(m_window));
        return {};
    });
}

plat::Result<void> GtkWebWindow::unminimize() {
    return on_main([&]() -> plat::Result<void> {
        // Acts only when the last known state says the window is iconified.
        if (m_state & GDK_WINDOW_STATE_ICONIFIED) {
            gtk_window_deiconify(GTK_WINDOW(m_window));
            // The state event comes later; a focus right after must not
            // still see the window as minimised.
            m_state = GdkWindowState(m_state & ~GDK_WINDOW_STATE_ICONIFIED);
        }
        return {};
    });
}

plat::Result<void> GtkWebWindow::show() {
    return on_main([&]() -> plat::Result<void> {
        gtk_widget_show(m_window);
        return {};
    });
}

plat::Result<void> GtkWebWindow::hide() {
    return on_main([&]() -> plat::Result<void> {
        gtk_widget_hide(m_window);
        return {};
    });
}

// Does nothing when the window is hidden, minimised, or already active.
plat::Result<void> GtkWebWindow::focus() {
    return on_main([&]() -> plat::Result<void> {
        // Never shows a hidden or restores a minimised window.
        if (!gtk_widget_get_visible(m_window) || (m_state & GDK_WINDOW_STATE_ICONIFIED) ||
            gtk_window_is_active(GTK_WINDOW(m_window)))
            return {};
        gtk_window_present_with_time(GTK_WINDOW(m_window), GDK_CURRENT_TIME);
        return {};
    });
}

plat::Result<void> GtkWebWindow::set_title(std::string_view title) {
    // Copied because a string_view need not be NUL-terminated, and c_str() must be.
    std::string copy(title);
    return on_main([&]() -> plat::Result<void> {
        gtk_window_set_title(GTK_WINDOW(m_window), copy.c_str());
        return {};
    });
}

// gtk_window_close goes through delete-event like a user close, so listeners see CloseRequested;
// destroy skips that step.
plat::Result<void> GtkWebWindow::close() {
    return on_main([&]() -> plat::Result<void> {
        gtk_window_close(GTK_WINDOW(m_window));
        return {};
    });
}

// Reads m_state as the last window-state event left it, apart from unminimize clearing the
// iconified bit early.
plat::Result<bool> GtkWebWindow::is_minimized() const {
    return query([&] { return (m_state & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

plat::Result<bool> GtkWebWindow::is_maximized() const {
    return query([&] { return (m_state & GDK_WINDOW_STATE_MAXIMIZED) != 0; });
}

plat::Result<bool> GtkWebWindow::is_fullscreen() const {
    return query([&] { return (m_state & GDK_WINDOW_STATE_FULLSCREEN) != 0; });
}

plat::Result<bool> GtkWebWindow::is_visible() const {
    return query([&] { return gtk_widget_get_visible(m_window) != 0; });
}

plat::Result<bool> GtkWebWindow::is_focused() const {
    return query([&] { return gtk_window_is_active(GTK_WINDOW(m_window)) != 0; });
}

// m_listeners is only touched on the main thread. From another thread the add is posted, so the
// listener is not yet present when this returns.
void GtkWebWindow::add_event_listener(WindowEventListener listener) {
    auto app = m_app.lock();
    if (app && !app->on_main_thread()) {
        auto self = std::static_pointer_cast<GtkWebWindow>(shared_from_this());
        app->post_to_main([self, listener = std::move(listener)]() mutable {
            self->m_listeners.push_back(std::move(listener));
        });
        return;
    }
    m_listeners.push_back(std::move(listener));
}

// A listener added during the loop does not see the current event.
void GtkWebWindow::emit(const WindowEvent& event) {
    // A listener may add listeners; iterate over a snapshot.
    auto listeners = m_listeners;
    for (const auto& listener : listeners)
        listener(event);
}

// Fire and forget on the main thread; no result comes back. The captured self keeps the window
// alive until the posted run, which does nothing once the view is gone.
void GtkWebWindow::eval_script(std::string script) {
    auto app = m_app.lock();
    if (!app)
        return;
    auto self = std::static_pointer_cast<GtkWebWindow>(shared_from_this());
    auto run = [self, script = std::move(script)] {
        if (self->m_web_view)
            webkit_web_view_evaluate_javascript(self->m_web_view, script.data(), static_cast<gssize>(script.size()),
                                                nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    if (app->on_main_thread())
        run();
    else
        app->post_to_main(std::move(run));
}

// Copied so the URL is NUL-terminated for the call on the main thread.
plat::Result<void> GtkWebWindow::navigate(std::string_view url) {
    std::string copy(url);
    return on_main([&]() -> plat::Result<void> {
        webkit_web_view_load_uri(m_web_view, copy.c_str());
        return {};
    });
}

// Skips events that no page listener has asked for. The mutex guards the counts because callers
// may be on any thread. payload_json is spliced in verbatim, so it must already be a valid JSON
// value.
void GtkWebWindow::deliver_event(std::string_view event, const std::string& payload_json) {
    {
        std::lock_guard lock(m_page_mutex);
        if (m_page_events.find(event) == m_page_events.end())
            return;
    }
    Json name = std::string(event);
    // Dumping with replace turns invalid UTF-8 in the name into replacement characters instead of
    // throwing.
    eval_script("window.__TRESSAL_IPC__&&window.__TRESSAL_IPC__._dispatch(" +
                name.dump(-1, ' ', false, Json::error_handler_t::replace) + "," + payload_json + ")");
}

// Counts listeners per event: two listens followed by one unlisten leave a count of 1, so the
// event is still delivered. Unlistening an unknown name is ignored.
void GtkWebWindow::set_page_listening(std::string_view event, bool listening) {
    std::lock_guard lock(m_page_mutex);
    auto it = m_page_events.find(event);
    if (listening) {
        if (it == m_page_events.end())
            m_page_events.emplace(std::string(event), 1);
        else
            ++it->second;
    } else if (it != m_page_events.end() && --it->second <= 0) {
        m_page_events.erase(it);
    }
}

// Queries for pages (the window plugin) and destroy.

template <typename T>
plat::Result<std::optional<T>> GtkWebWindow::answer(const std::function<T()>& op) const {
    // Same as query but for any value type; the optional is empty only if op never ran.
    std::optional<T> value;
    auto result = on_main([&]() -> plat::Result<void> {
        value = op();
        return {};
    });
    if (!result)
        return std::move(result).error();
    return value;
}

plat::Result<std::optional<std::string>> GtkWebWindow::title() const {
    return answer<std::string>([&] {
        const char* text = gtk_window_get_title(GTK_WINDOW(m_window));
        return std::string(text ? text : "");
    });
}

// Logical client size times the scale, clamped at zero.
plat::Result<std::optional<PhysicalSize>> GtkWebWindow::inner_size() const {
    return answer<PhysicalSize>([&] {
        int scale = scale_of(m_window);
        gint width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
        return PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                            static_cast<std::uint32_t>(std::max(0, height * scale))};
    });
}

// Includes the decorations once the window is realized; before that it falls back to the client
// size.
plat::Result<std::optional<PhysicalSize>> GtkWebWindow::outer_size() const {
    return answer<PhysicalSize>([&] {
        int scale = scale_of(m_window);
        GdkRectangle frame{0, 0, 0, 0};
        if (GdkWindow* gdk = gtk_widget_get_window(m_window))
            gdk_window_get_frame_extents(gdk, &frame);
        else
            gtk_window_get_size(GTK_WINDOW(m_window), &frame.width, &frame.height);
        return PhysicalSize{static_cast<std::uint32_t>(std::max(0, frame.width * scale)),
                            static_cast<std::uint32_t>(std::max(0, frame.height * scale))};
    });
}

// Stays (0, 0) until the window is realized.
plat::Result<std::optional<PhysicalPosition>> GtkWebWindow::inner_position() const {
    return answer<PhysicalPosition>([&] {
        int scale = scale_of(m_window);
        gint x = 0, y = 0;
        if (GdkWindow* gdk = gtk_widget_get_window(m_window))
            gdk_window_get_origin(gdk, &x, &y);
        return PhysicalPosition{x * scale, y * scale};
    });
}

plat::Result<std::optional<PhysicalPosition>> GtkWebWindow::outer_position() const {
    return answer<PhysicalPosition>([&] {
        // The same reading as the Moved events, so it round-trips with set_position.
        int scale = scale_of(m_window);
        gint x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
        return PhysicalPosition{x * scale, y * scale};
    });
}

plat::Result<std::optional<double>> GtkWebWindow::scale_factor() const {
    return answer<double>([&] { return static_cast<double>(scale_of(m_window)); });
}

// Decorated, Resizable, Closable and Enabled are read live from GTK.
plat::Result<std::optional<bool>> GtkWebWindow::flag(WindowFlag which) const {
    return answer<bool>([&] {
        GtkWindow* window = GTK_WINDOW(m_window);
        switch (which) {
        case WindowFlag::Decorated: return gtk_window_get_decorated(window) != 0;
        case WindowFlag::Resizable: return gtk_window_get_resizable(window) != 0;
        case WindowFlag::Closable: return gtk_window_get_deletable(window) != 0;
        // Set once from the configuration; nothing changes them later.
        case WindowFlag::Maximizable: return m_config.maximizable;
        case WindowFlag::Minimizable: return m_config.minimizable;
        case WindowFlag::Enabled: return gtk_widget_get_sensitive(m_window) != 0;
        case WindowFlag::AlwaysOnTop:
            // The window manager's word once mapped; before that, what was asked.
            return gtk_widget_get_mapped(m_window) ? (m_state & GDK_WINDOW_STATE_ABOVE) != 0 : m_config.always_on_top;
        }
        // Reached only for a value outside the listed cases.
        return false;
    });
}

// gtk_widget_destroy emits destroy, so on_destroy does its teardown inside this call.
plat::Result<Provided> GtkWebWindow::destroy() {
    auto done = on_main([&]() -> plat::Result<void> {
        gtk_widget_destroy(m_window);
        return {};
    });
    if (!done)
        return std::move(done).error();
    return Provided::Yes;
}

// Emits Moved and Resized only when the physical value differs from the last one reported.
// Returning FALSE lets GTK go on handling the event.
gboolean GtkWebWindow::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    int scale = scale_of(widget);
    gint x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    // Logical 100 at scale 2 is reported as 200.
    std::int32_t px = x * scale, py = y * scale;
    std::uint32_t width = static_cast<std::uint32_t>(event->width * scale);
    std::uint32_t height = static_cast<std::uint32_t>(event->height * scale);
    if (px != self->m_last_x || py != self->m_last_y) {
        self->m_last_x = px;
        self->m_last_y = py;
        WindowEvent moved;
        moved.kind = WindowEvent::Kind::Moved;
        moved.x = px;
        moved.y = py;
        self->emit(moved);
    }
    if (width != self->m_last_width || height != self->m_last_height) {
        self->m_last_width = width;
        self->m_last_height = height;
        WindowEvent resized;
        resized.kind = WindowEvent::Kind::Resized;
        resized.width = width;
        resized.height = height;
        self->emit(resized);
    }
    return FALSE;
}

gboolean GtkWebWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // Replaces the whole state, not just the changed bits.
    self->m_state = event->new_window_state;
    // The size event of a state change can come before the state itself:
    // report the size again so listeners see the final state.
    constexpr int relevant = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
    // Re-sends the size only when maximize, fullscreen or iconify changed and a non-zero size is
    // already known.
    if ((event->changed_mask & relevant) && self->m_last_width && self->m_last_height) {
        WindowEvent resized;
        resized.kind = WindowEvent::Kind::Resized;
        resized.width = self->m_last_width;
        resized.height = self->m_last_height;
        self->emit(resized);
    }
    return FALSE;
}

// Returning FALSE lets the close go ahead; listeners cannot veto it from here.
gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    self->emit(event);
    return FALSE;
}

// keep holds the window until this function returns, even if a listener or window_destroyed drops
// the last other reference.
void GtkWebWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    auto keep = std::static_pointer_cast<GtkWebWindow>(self->shared_from_this());
    WindowEvent event;
    event.kind = WindowEvent::Kind::Destroyed;
    // Listeners hear Destroyed while the handles are still set; the channel and handles are
    // cleared afterwards, so on_main then reports the window as closed.
    self->emit(event);
    self->remove_page_channel();
    self->m_window = nullptr;
    self->m_web_view = nullptr;
    self->m_listeners.clear();
    if (auto app = self->m_app.lock())
        app->window_destroyed(self->m_label);
}

gboolean GtkWebWindow::on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    WindowEvent focus;
    focus.kind = WindowEvent::Kind::Focused;
    focus.focused = event->in != 0;
    self->emit(focus);
    return FALSE;
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
    auto* self = static_cast<GtkWebWindow*>(data);
    // Only a committed load starts a new document.
    if (load_event != WEBKIT_LOAD_COMMITTED)
        return;
    // A new document starts with no listeners and no pending dropped calls.
    {
        std::lock_guard lock(self->m_page_mutex);
        // The new document must register its event listeners again.
        self->m_page_events.clear();
    }
    self->m_parked.clear();
}

// The engine picks the documents for a not-local init script by address
// pattern, and two kinds of local-origin address escape the pattern: a blob
// made by a local document, and the local origin without a path. The
// script's own origin guard stops it there too; as a second line, neither
// becomes a main-frame document: the blob is refused, the pathless address
// is loaded again with the root path (the same asset). Both are decided on
// the response, before anything of the document runs; sub-frames never get
// those scripts and are left alone.
gboolean GtkWebWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer) {
    // Returning FALSE leaves the decision to the engine's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
        return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    if (!uri)
        return FALSE;
    if (is_local_origin_blob(uri)) {
        std::fprintf(stderr, "main-frame navigation refused: a blob of the local origin\n");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (auto rooted = local_address_with_root_path(uri)) {
        // The original response is ignored first, then the same asset is loaded again under the
        // rooted address.
        webkit_policy_decision_ignore(decision);
        webkit_web_view_load_uri(view, rooted->c_str());
        return TRUE;
    }
    return FALSE;
}

}  // namespace tressal::gtk
