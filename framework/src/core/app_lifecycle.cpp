/*
 * Runs the start-up and shutdown steps that surround a backend's event loop, filling in the plugin
 * list and handler that the loop then uses.
 */
#include "core/app_lifecycle.hpp"

#include "core/event_plugin.hpp"
#include "core/window_plugin.hpp"

#include <plat/os.hpp>

namespace tressal::detail {

plat::Result<SetupHook> start_app(const AppHandle& app, AppBuilder& builder,
                                  std::vector<std::unique_ptr<Plugin>>& plugins, CommandHandler& handler) {
    // A failing menu hook stops start-up before any plugin is added.
    if (builder.m_menu) {
        auto menu = builder.m_menu(app);
        if (!menu)
            return std::move(menu).error();
    }
    plugins.push_back(event_plugin());
    plugins.push_back(window_plugin());
    for (auto& plugin : builder.m_plugins)
        plugins.push_back(std::move(plugin));
    // The handler and the setup hook are moved out, so the builder is spent after this call.
    handler = std::move(builder.m_handler);
    // The first initialize that fails stops the remaining plugins, and its error is returned.
    for (auto& plugin : plugins)
        PLAT_TRY(plugin->initialize(app));
    return std::move(builder.m_setup);
}

void finish_app(const AppHandle& app, std::vector<std::unique_ptr<Plugin>>& plugins) {
    // Exit notification: plugins save and release what they hold.
    for (auto& plugin : plugins)
        plugin->on_exit(app);
    plat::exit_process(0);
}

}  // namespace tressal::detail
