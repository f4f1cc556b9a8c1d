// Windows with their web views. Every operation is meant for the main thread,
// where it is carried out within the call; from another thread it is posted
// to the main thread and waited for, and fails once the event loop has ended.
#pragma once

#include <plat/result.hpp>
#include <tressal/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tressal {

class App;
using AppHandle = std::shared_ptr<App>;

// The window-configuration record (keys of the window-configuration JSON).
struct WindowConfig {
    std::string label = "main";
    std::string title = "";
    std::string url = "index.html";
    std::optional<std::string> user_agent;
    double width = 800, height = 600;
    std::optional<double> x, y;
    std::optional<std::string> theme;
    bool resizable = true;
    bool fullscreen = false;
    bool maximized = false;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool decorations = true;
    bool transparent = false;
    std::string title_bar_style = "Visible";
    bool visible = true;
    bool focus = true;
    bool closable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool center = false;
    bool shadow = true;
    bool skip_taskbar = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> parent;
    bool drag_drop_enabled = true;
    bool browser_extensions_enabled = false;
    bool devtools = false;
    bool content_protected = false;
    bool hidden_title = false;
    bool incognito = false;
    std::optional<std::string> proxy_url;
    bool use_https_scheme = false;
    bool zoom_hotkeys_enabled = false;
    bool accept_first_mouse = false;
    bool create = true;
    std::optional<std::string> background_color;
    std::optional<std::string> background_throttling;
    bool javascript_disabled = false;
};

// parse_window_config: unknown keys are an error, as are values of the wrong type.
plat::Result<WindowConfig> parse_window_config(std::string_view json_text);

struct WindowEvent {
    enum class Kind { Moved, Resized, CloseRequested, Destroyed, Focused, Other };
    Kind kind = Kind::Other;
    std::int32_t x = 0, y = 0;            // Moved: outer position, physical pixels
    std::uint32_t width = 0, height = 0;  // Resized: inner size, physical pixels
    bool focused = false;                 // Focused
};

using WindowEventListener = std::function<void(const WindowEvent&)>;

// Geometry as pages see it, in physical pixels.
struct PhysicalSize {
    std::uint32_t width = 0, height = 0;
};
struct PhysicalPosition {
    std::int32_t x = 0, y = 0;
};

// Yes/no properties of a window that pages may ask about.
enum class WindowFlag { Decorated, Resizable, Closable, Maximizable, Minimizable, Enabled, AlwaysOnTop };

// Whether a backend carries out an operation at all.
enum class Provided { Yes, No };

// One window with one web view of the same label. Shared, reference-counted.
class Window : public std::enable_shared_from_this<Window> {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;
    virtual AppHandle app() const = 0;

    virtual plat::Result<void> set_position(std::int32_t x, std::int32_t y) = 0;  // outer, physical
    virtual plat::Result<void> set_size(std::uint32_t width, std::uint32_t height) = 0;  // inner, physical
    virtual plat::Result<void> center() = 0;  // in the monitor's work area
    virtual plat::Result<void> set_fullscreen(bool on) = 0;
    virtual plat::Result<void> maximize() = 0;
    virtual plat::Result<void> unmaximize() = 0;
    virtual plat::Result<void> minimize() = 0;
    virtual plat::Result<void> unminimize() = 0;  // only when minimised
    virtual plat::Result<void> show() = 0;
    virtual plat::Result<void> hide() = 0;
    // Activates the window when visible, not minimised and not already in front.
    virtual plat::Result<void> focus() = 0;
    virtual plat::Result<void> set_title(std::string_view title) = 0;
    virtual plat::Result<void> close() = 0;

    virtual plat::Result<bool> is_minimized() const = 0;
    virtual plat::Result<bool> is_maximized() const = 0;
    virtual plat::Result<bool> is_fullscreen() const = 0;
    virtual plat::Result<bool> is_visible() const = 0;
    virtual plat::Result<bool> is_focused() const = 0;

    // The listener runs on the main thread for every event of the window.
    virtual void add_event_listener(WindowEventListener listener) = 0;

    // Runs script in the web view's main frame (main thread or posted there).
    virtual void eval_script(std::string script) = 0;
    // Navigates the web view.
    virtual plat::Result<void> navigate(std::string_view url) = 0;
    // Hands an event to the page's listeners of `event`, if it has any. Any thread.
    virtual void deliver_event(std::string_view event, const std::string& payload_json) = 0;
    // Counts the page's listeners per event, so events go only where heard.
    virtual void set_page_listening(std::string_view /*event*/, bool /*listening*/) {}

    // Queries and operations that not every backend provides. A query answers
    // an empty optional, and destroy() Provided::No, when this backend cannot
    // tell or do it; callers then decline rather than guess. Same threading as
    // the operations above.

    // The title as last set.
    virtual plat::Result<std::optional<std::string>> title() const { return std::optional<std::string>(); }
    // The client area, without the window manager's frame.
    virtual plat::Result<std::optional<PhysicalSize>> inner_size() const { return std::optional<PhysicalSize>(); }
    // The whole window, frame included.
    virtual plat::Result<std::optional<PhysicalSize>> outer_size() const { return std::optional<PhysicalSize>(); }
    // The client area's top-left corner on the screen.
    virtual plat::Result<std::optional<PhysicalPosition>> inner_position() const {
        return std::optional<PhysicalPosition>();
    }
    // The frame's top-left corner on the screen (what set_position places).
    virtual plat::Result<std::optional<PhysicalPosition>> outer_position() const {
        return std::optional<PhysicalPosition>();
    }
    // Physical pixels per logical pixel.
    virtual plat::Result<std::optional<double>> scale_factor() const { return std::optional<double>(); }
    virtual plat::Result<std::optional<bool>> flag(WindowFlag /*which*/) const { return std::optional<bool>(); }
    // Destroys the window at once, without a close request that could be refused.
    virtual plat::Result<Provided> destroy() { return Provided::No; }
};

// Which documents an init script runs in.
enum class InitScriptScope {
    // Every document of the main frame.
    MainFrame,
    // Every document of the main frame that is not of the local origin. For
    // scripts that bring in code from outside: that code must never run with
    // the local origin, whatever sent the main frame there.
    MainFrameNotLocal,
};

struct InitScript {
    std::string source;
    InitScriptScope scope = InitScriptScope::MainFrame;
};

// Builds a window and its web view from a configuration record.
class WindowBuilder {
public:
    // window_builder_from_config: fails only when the record names a missing parent.
    static plat::Result<WindowBuilder> from_config(const AppHandle& app, WindowConfig config);

    // Runs `script` in the main frame only, at the start of every document
    // that `scope` names, before the document's own scripts. Scripts run in
    // the order they were added. With MainFrameNotLocal the script is kept
    // from local addresses and, behind a guard that reads the document's
    // origin first, stops before any of it runs in every other document of
    // the local origin (about:blank opened by a local page); besides, the
    // main frame never shows a local blob, and the local origin without a
    // path is loaded with the root path instead.
    WindowBuilder& add_init_script(std::string script, InitScriptScope scope = InitScriptScope::MainFrame);

    // build_window: creates the window (hidden unless the record says visible)
    // and starts loading its URL. Main thread only.
    plat::Result<std::shared_ptr<Window>> build();

    const WindowConfig& config() const { return m_config; }

private:
    WindowBuilder(AppHandle app, WindowConfig config) : m_app(std::move(app)), m_config(std::move(config)) {}
    AppHandle m_app;
    WindowConfig m_config;
    std::vector<InitScript> m_init_scripts;
};

}  // namespace tressal
