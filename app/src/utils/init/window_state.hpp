// The main window's remembered geometry: the event handler that keeps
// "window_size", "window_position", "maximized" and "fullscreen" up to date
// in the app data store while the user moves and resizes the window.
#pragma once

#include <tressal/store.hpp>
#include <tressal/window.hpp>

#include <memory>

namespace fenwo {

// Acts on one event of the main window: a moved event stores the outer
// position, a resized event the inner size and the maximized and full-screen
// flags; every other event is left alone. Main thread (it queries the
// window). Never reads, deletes or saves: the store's delayed save does that.
void on_main_window_event(tressal::Window& window, const std::shared_ptr<tressal::store::Store>& store,
                          const tressal::WindowEvent& event);

// The listener to register on the main window. It keeps the store alive and
// refers to the window weakly, so the window's own listener list does not keep
// the window alive; events only arrive while the window exists.
tressal::WindowEventListener make_main_window_event_handler(std::shared_ptr<tressal::Window> window,
                                                            std::shared_ptr<tressal::store::Store> store);

}  // namespace fenwo
