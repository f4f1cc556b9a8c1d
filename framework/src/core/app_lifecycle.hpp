// The steps of run_app that every backend takes alike, around its own event
// loop. Main thread.
#pragma once

#include <tressal/app.hpp>

#include <memory>
#include <vector>

namespace tressal::detail {

// Before the loop: the menu hook, then the built-in event and window plugins
// and the builder's own, in order, into `plugins`; the command handler into
// `handler`; then each plugin's start-up. Gives the setup hook for the loop.
plat::Result<SetupHook> start_app(const AppHandle& app, AppBuilder& builder,
                                  std::vector<std::unique_ptr<Plugin>>& plugins, CommandHandler& handler);

// After the loop: the exit notification to every plugin, then the process
// ends with code 0 without running static destructors under the runtime's
// detached workers.
[[noreturn]] void finish_app(const AppHandle& app, std::vector<std::unique_ptr<Plugin>>& plugins);

}  // namespace tressal::detail
