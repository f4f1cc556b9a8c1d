// Process start-up: puts the application together and runs it.
#pragma once

#include <plat/result.hpp>
#include <tressal/app.hpp>

#include <source_location>
#include <string_view>

namespace fenwo {

// The whole life of the process after main(); returns only if the event
// loop returns normally, which it does not.
void run();

// Menu hook: an application menu with no items.
plat::Result<tressal::Menu> build_app_menu(const tressal::AppHandle& app);

// Setup hook: creates the main window on the main thread.
plat::Result<void> setup_app(const tressal::AppHandle& app);

// Writes a failure report naming the thread and the place, then ends the
// process with exit code 101.
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace fenwo
