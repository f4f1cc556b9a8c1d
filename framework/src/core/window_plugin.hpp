// The built-in window plugin: pages show, hide, close, resize, retitle and
// query windows through "plugin:window|…" calls that the gate let through.
#pragma once

#include <tressal/app.hpp>

#include <memory>

namespace tressal {

// A new window plugin (name "window"). Its commands run on the main thread,
// where the gate delivers calls; the caller owns the plugin.
std::unique_ptr<Plugin> window_plugin();

}  // namespace tressal
