#include "gtk/gtk_backend.hpp"

#include "core/app_lifecycle.hpp"
#include "core/gate.hpp"

#include <tressal/runtime.hpp>


namespace tressal::gtk {

namespace {

// A source that is ready whenever its ready time says so: posting sets it to
// "now" from any thread (which also wakes the loop), dispatching clears it.
gboolean dispatch_posted(GSource* source, GSourceFunc callback, gpointer data) {
    g_source_set_ready_time(source, -1);
    return callback(data);
}

GSourceFuncs posted_source_funcs = {nullptr, nullptr, dispatch_posted, nullptr, nullptr, nullptr};

}  // namespace

GtkApp::GtkApp(AppContext context)
    : App(std::move(context)), m_main_thread(std::this_thread::get_id()),
      m_task_source(g_source_new(&posted_source_funcs, sizeof(GSource))),
      m_tasks([source = m_task_source] { g_source_set_ready_time(source, 0); }) {
    g_source_set_priority(m_task_source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        m_task_source,
        [](gpointer data) -> gboolean {
            static_cast<MainQueue*>(data)->run_due();
            return G_SOURCE_CONTINUE;
        },
        &m_tasks, nullptr);
    g_source_attach(m_task_source, nullptr);
}

GtkApp::~GtkApp() {
    end_posted_tasks();
    g_source_destroy(m_task_source);
    g_source_unref(m_task_source);
}

bool GtkApp::on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

bool GtkApp::post_to_main(std::function<void()> task) { return m_tasks.post(std::move(task)); }

void GtkApp::start_posted_tasks() { m_tasks.start(); }

void GtkApp::end_posted_tasks() { m_tasks.end(); }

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
    // Tasks posted meanwhile (a hand-over reaching the guard while this copy
    // starts) wait for the loop; if it never runs, they are dropped.
    struct EndPostedTasks {
        gtk::GtkApp& app;
        ~EndPostedTasks() { app.end_posted_tasks(); }
    } end_posted_tasks{*app};
    SetupHook setup = PLAT_TRY(detail::start_app(app, builder, app->plugins, app->handler));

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
    auto* state = new SetupState{app, std::move(setup), &failure};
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
            if (s->app->list_windows().empty()) {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }
            // Posted tasks run from now on, never before the setup hook:
            // a hand-over that came during start-up finds the main window.
            s->app->start_posted_tasks();
            return G_SOURCE_REMOVE;
        },
        state, [](gpointer data) { delete static_cast<SetupState*>(data); });

    gtk_main();
    app->end_posted_tasks();
    if (!failure)
        return failure;

    detail::finish_app(app, app->plugins);
}

}  // namespace tressal
