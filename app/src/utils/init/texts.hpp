// Compiled-in texts of the main window, generated at build time.
#pragma once

#include <string_view>

namespace fenwo::texts {
// The main window's configuration record, compact JSON.
extern const std::string_view MAIN_WINDOW_CONFIG_JSON;
// The script run at the start of every document of the main window's main frame.
extern const std::string_view PAGE_INIT_SCRIPT_JS;
}  // namespace fenwo::texts

namespace fenwo {
inline constexpr const std::string_view& MAIN_WINDOW_CONFIG = texts::MAIN_WINDOW_CONFIG_JSON;
inline constexpr const std::string_view& PAGE_INIT_SCRIPT = texts::PAGE_INIT_SCRIPT_JS;
}  // namespace fenwo
