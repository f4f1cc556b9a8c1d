// What the running copy does when a later launch hands over to it.
#pragma once

#include <plat/result.hpp>
#include <tressal/app.hpp>

#include <string>
#include <vector>

namespace fenwo {

// The single-instance callback: brings a window forward and ignores the
// later launch's arguments and folder. A failure is written to standard
// error and the running copy goes on. Main thread.
void on_second_instance(const tressal::AppHandle& app, std::vector<std::string> args, std::string cwd);

// Restores and focuses the window labelled "main"; without one, focuses the
// first window listed. Never shows a hidden window. Main thread.
plat::Result<void> focus_main_window(const tressal::AppHandle& app);

}  // namespace fenwo
