#include "second_instance.hpp"

#include <cstdio>

namespace fenwo {

void on_second_instance(const tressal::AppHandle& app, std::vector<std::string> /*args*/, std::string /*cwd*/) {
    if (auto focused = focus_main_window(app); !focused)
        std::fprintf(stderr, "%s\n", focused.error().message.c_str());
}

plat::Result<void> focus_main_window(const tressal::AppHandle& app) {
    if (auto window = app->find_window_by_label("main")) {
        if (auto restored = window->unminimize(); !restored)
            return plat::make_error("Sorry, can't unminimize window: " + restored.error().message);
        if (auto focused = window->focus(); !focused)
            return plat::make_error("Sorry, can't focus window: " + focused.error().message);
        return {};
    }
    auto windows = app->list_windows();
    if (windows.empty())
        return plat::make_error("Sorry, no window found");
    // Any listed window will do; it is focused as it is, not restored.
    if (auto focused = windows.front()->focus(); !focused)
        return plat::make_error("Can't Bring Window to Focus: " + focused.error().message);
    return {};
}

}  // namespace fenwo
