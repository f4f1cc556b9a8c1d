// The main window: created hidden, restored from the window-state store,
// then shown and focused.
#pragma once

#include <plat/result.hpp>
#include <tressal/app.hpp>

#include <functional>
#include <optional>
#include <string_view>

namespace fenwo {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

// Creates the main window; main thread, inside the setup hook. Any error is
// fatal for the caller.
plat::Result<void> init_main_window(const tressal::AppHandle& app);

// Reads a copy of a stored entry, or nothing.
using StoreReader = std::function<std::optional<tressal::Json>(std::string_view key)>;

// Applies the remembered position, full screen, maximized state or size to a
// hidden window. Never writes to the store.
plat::Result<void> restore_window_state(tressal::Window& window, const tressal::WindowConfig& config,
                                        const StoreReader& read);

}  // namespace fenwo
