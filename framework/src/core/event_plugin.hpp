// The built-in event plugin: pages listen to, stop listening to and emit
// application events through "plugin:event|…" calls.
#pragma once

#include <tressal/app.hpp>

#include <memory>

namespace tressal {

std::unique_ptr<Plugin> event_plugin();

}  // namespace tressal
