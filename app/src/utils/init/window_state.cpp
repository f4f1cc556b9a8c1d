#include "window_state.hpp"

namespace fenwo {

namespace {

// A query that fails counts as false.
bool answer_or_false(const plat::Result<bool>& answer) {
    return answer.has_value() && answer.value();
}

void on_moved(tressal::Window& window, const std::shared_ptr<tressal::store::Store>& store,
              const tressal::WindowEvent& event) {
    // 0 or less: the left or top edge of the primary monitor, or a monitor
    // left of or above it; such a position would be centred at start anyway.
    if (event.x < 1 || event.y < 1)
        return;
    if (answer_or_false(window.is_minimized()))
        return;
    if (answer_or_false(window.is_maximized()))
        return;
    tressal::store::store_set(store, "window_position", tressal::Json{{"x", event.x}, {"y", event.y}});
}

void on_resized(tressal::Window& window, const std::shared_ptr<tressal::store::Store>& store,
                const tressal::WindowEvent& event) {
    if (answer_or_false(window.is_maximized())) {
        // The last normal size stays, so a restart can maximise over it.
        tressal::store::store_set(store, "maximized", true);
    } else if (event.width != 0 && event.height != 0 && !answer_or_false(window.is_minimized())) {
        tressal::store::store_set(store, "window_size",
                                  tressal::Json{{"width", event.width}, {"height", event.height}});
        tressal::store::store_set(store, "maximized", false);
    }
    tressal::store::store_set(store, "fullscreen", answer_or_false(window.is_fullscreen()));
}

}  // namespace

void on_main_window_event(tressal::Window& window, const std::shared_ptr<tressal::store::Store>& store,
                          const tressal::WindowEvent& event) {
    switch (event.kind) {
    case tressal::WindowEvent::Kind::Moved:
        on_moved(window, store, event);
        break;
    case tressal::WindowEvent::Kind::Resized:
        on_resized(window, store, event);
        break;
    default:
        break;
    }
}

tressal::WindowEventListener make_main_window_event_handler(std::shared_ptr<tressal::Window> window,
                                                            std::shared_ptr<tressal::store::Store> store) {
    std::weak_ptr<tressal::Window> weak_window = window;
    return [weak_window, store = std::move(store)](const tressal::WindowEvent& event) {
        if (auto strong = weak_window.lock())
            on_main_window_event(*strong, store, event);
    };
}

}  // namespace fenwo
