#include "gtk/gtk_backend.hpp"

#include "core/event_plugin.hpp"
#include "core/gate.hpp"
#include "core/window_plugin.hpp"

#include <tressal/runtime.hpp>

#include <cstdio>
#include <unistd.h>

namespace tressal::gtk {

GtkApp::GtkApp(AppContext context) : App(std::move(context)), m_main_thread(std::this_thread::get_id()) {}

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

bool GtkApp::post_to_main(std::function<void()> task) {
    if (loop_ended.load())
        return false;
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
}

void GtkApp::create_web_context() {
    m_web_context = webkit_web_context_new();
    register_schemes(*this, m_web_context);
}

void GtkApp::window_destroyed(const std::string& label) {
    unregister_window(label);
    if (list_windows().empty())
        gtk_main_quit();
}

}  // namespace tressal::gtk

namespace tressal {


plat::Result<std::shared_ptr<Window>> WindowBuilder::build() {
    auto app = std::dynamic_pointer_cast<gtk::GtkApp>(m_app);
    if (!app)
        return plat::make_error("windows need the GTK application");
    if (m_app->find_window_by_label(m_config.label))
        return plat::make_error("a window labelled \"" + m_config.label + "\" already exists");
    auto window = std::make_shared<gtk::GtkWebWindow>(app, m_config);
    PLAT_TRY(window->create(m_init_scripts));
    m_app->register_window(window);
    return std::shared_ptr<Window>(window);
}

plat::Result<void> run_app(AppBuilder builder, AppContext context) {
    auto app = std::make_shared<gtk::GtkApp>(std::move(context));
    if (builder.m_menu) {
        auto menu = builder.m_menu(app);
        if (!menu)
            return std::move(menu).error();
    }

    app->plugins.push_back(event_plugin());
    app->plugins.push_back(window_plugin());
    for (auto& plugin : builder.m_plugins)
        app->plugins.push_back(std::move(plugin));
    app->handler = std::move(builder.m_handler);
    for (auto& plugin : app->plugins)
        PLAT_TRY(plugin->initialize(app));

    // Only now: a second copy has handed over and ended in the plugins'
    // start-up without ever touching the display.
    if (!gtk_init_check(nullptr, nullptr))
        return plat::make_error("cannot open the display (is DISPLAY set?)");
    app->create_web_context();

    plat::Result<void> failure;
    struct SetupState {
        std::shared_ptr<gtk::GtkApp> app;
        SetupHook hook;
        plat::Result<void>* failure;
    };
    auto* state = new SetupState{app, std::move(builder.m_setup), &failure};
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<SetupState*>(data);
            if (s->hook) {
                auto result = s->hook(s->app);
                if (!result) {
                    *s->failure = std::move(result).error();
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                }
            }
            // A setup that opened no window leaves nothing to run.
            if (s->app->list_windows().empty())
                gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        state, [](gpointer data) { delete static_cast<SetupState*>(data); });

    gtk_main();
    app->loop_ended = true;
    if (!failure)
        return failure;

    // Exit notification: plugins save and release what they hold.
    for (auto& plugin : app->plugins)
        plugin->on_exit(app);
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still run detached tasks; end without running
    // static destructors under them.
    _exit(0);
}

}  // namespace tressal
