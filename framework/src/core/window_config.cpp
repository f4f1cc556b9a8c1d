/*
 * Turns a JSON object of window settings into a WindowConfig. A fixed table maps each accepted
 * camelCase key to a setter, which checks the value's JSON type and writes one member through a
 * pointer-to-member. Keys left out keep WindowConfig's defaults; an unknown key or a wrongly typed
 * value ends the parse with an error naming that key. WindowBuilder::from_config accepts a parsed
 * config only when its named parent window already exists in the app. add_init_script collects
 * page scripts on the builder for later use.
 */
#include <tressal/app.hpp>
#include <tressal/window.hpp>

#include <functional>
#include <map>

namespace tressal {

namespace {

using Setter = std::function<plat::Result<void>(WindowConfig&, const Json&)>;

// Gives messages such as: window configuration: "width" must be a number.
plat::Error type_error(std::string_view key, std::string_view expected) {
    return plat::make_error("window configuration: \"" + std::string(key) + "\" must be " + std::string(expected));
}

// Each setter factory captures the member pointer and the key. The key is used only in the error
// text, so the table must pass the same name it is stored under.
Setter flag(bool WindowConfig::*member, std::string_view key) {
    return [member, key](WindowConfig& c, const Json& v) -> plat::Result<void> {
        if (!v.is_boolean())
            return type_error(key, "a boolean");
        c.*member = v.get<bool>();
        return {};
    };
}

// is_number accepts integers as well as floating values, so "width": 800 stores 800.0.
Setter number(double WindowConfig::*member, std::string_view key) {
    return [member, key](WindowConfig& c, const Json& v) -> plat::Result<void> {
        if (!v.is_number())
            return type_error(key, "a number");
        c.*member = v.get<double>();
        return {};
    };
}

// JSON null resets the member to nullopt. So {"x": null} leaves no position, while a string or
// boolean is an error.
Setter optional_number(std::optional<double> WindowConfig::*member, std::string_view key) {
    return [member, key](WindowConfig& c, const Json& v) -> plat::Result<void> {
        if (v.is_null()) {
            c.*member = std::nullopt;
            return {};
        }
        if (!v.is_number())
            return type_error(key, "a number or null");
        c.*member = v.get<double>();
        return {};
    };
}

Setter text(std::string WindowConfig::*member, std::string_view key) {
    return [member, key](WindowConfig& c, const Json& v) -> plat::Result<void> {
        if (!v.is_string())
            return type_error(key, "a string");
        c.*member = v.get<std::string>();
        return {};
    };
}

// Same as optional_number, but for text: null clears the member, and a non-string is refused.
Setter optional_text(std::optional<std::string> WindowConfig::*member, std::string_view key) {
    return [member, key](WindowConfig& c, const Json& v) -> plat::Result<void> {
        if (v.is_null()) {
            c.*member = std::nullopt;
            return {};
        }
        if (!v.is_string())
            return type_error(key, "a string or null");
        c.*member = v.get<std::string>();
        return {};
    };
}

// The table is a function-local static, built once on first use. std::less<> lets find() take the
// key without building a new std::string.
const std::map<std::string, Setter, std::less<>>& setters() {
    using C = WindowConfig;
    static const std::map<std::string, Setter, std::less<>> table = {
        {"label", text(&C::label, "label")},
        {"title", text(&C::title, "title")},
        {"url", text(&C::url, "url")},
        {"userAgent", optional_text(&C::user_agent, "userAgent")},
        {"width", number(&C::width, "width")},
        {"height", number(&C::height, "height")},
        {"x", optional_number(&C::x, "x")},
        {"y", optional_number(&C::y, "y")},
        {"theme", optional_text(&C::theme, "theme")},
        {"resizable", flag(&C::resizable, "resizable")},
        {"fullscreen", flag(&C::fullscreen, "fullscreen")},
        {"maximized", flag(&C::maximized, "maximized")},
        {"minWidth", optional_number(&C::min_width, "minWidth")},
        {"minHeight", optional_number(&C::min_height, "minHeight")},
        {"maxWidth", optional_number(&C::max_width, "maxWidth")},
        {"maxHeight", optional_number(&C::max_height, "maxHeight")},
        {"decorations", flag(&C::decorations, "decorations")},
        {"transparent", flag(&C::transparent, "transparent")},
        {"titleBarStyle", text(&C::title_bar_style, "titleBarStyle")},
        {"visible", flag(&C::visible, "visible")},
        {"focus", flag(&C::focus, "focus")},
        {"closable", flag(&C::closable, "closable")},
        {"minimizable", flag(&C::minimizable, "minimizable")},
        {"maximizable", flag(&C::maximizable, "maximizable")},
        {"alwaysOnTop", flag(&C::always_on_top, "alwaysOnTop")},
        {"alwaysOnBottom", flag(&C::always_on_bottom, "alwaysOnBottom")},
        {"center", flag(&C::center, "center")},
        {"shadow", flag(&C::shadow, "shadow")},
        {"skipTaskbar", flag(&C::skip_taskbar, "skipTaskbar")},
        {"tabbingIdentifier", optional_text(&C::tabbing_identifier, "tabbingIdentifier")},
        {"parent", optional_text(&C::parent, "parent")},
        {"dragDropEnabled", flag(&C::drag_drop_enabled, "dragDropEnabled")},
        {"browserExtensionsEnabled", flag(&C::browser_extensions_enabled, "browserExtensionsEnabled")},
        {"devtools", flag(&C::devtools, "devtools")},
        {"contentProtected", flag(&C::content_protected, "contentProtected")},
        {"hiddenTitle", flag(&C::hidden_title, "hiddenTitle")},
        {"incognito", flag(&C::incognito, "incognito")},
        {"proxyUrl", optional_text(&C::proxy_url, "proxyUrl")},
        {"useHttpsScheme", flag(&C::use_https_scheme, "useHttpsScheme")},
        {"zoomHotkeysEnabled", flag(&C::zoom_hotkeys_enabled, "zoomHotkeysEnabled")},
        {"acceptFirstMouse", flag(&C::accept_first_mouse, "acceptFirstMouse")},
        {"create", flag(&C::create, "create")},
        {"backgroundColor", optional_text(&C::background_color, "backgroundColor")},
        {"backgroundThrottling", optional_text(&C::background_throttling, "backgroundThrottling")},
        {"javascriptDisabled", flag(&C::javascript_disabled, "javascriptDisabled")},
    };
    return table;
}

}  // namespace

plat::Result<WindowConfig> parse_window_config(std::string_view json_text) {
    // With exceptions off, malformed text comes back as a discarded value instead of throwing.
    Json root = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded())
        return plat::make_error("window configuration: not valid JSON");
    if (!root.is_object())
        return plat::make_error("window configuration: not a JSON object");
    WindowConfig config;
    // Values are checked one by one. The first failure returns at once and drops the partly filled
    // config, so a caller never gets a half-applied configuration.
    for (const auto& [key, value] : root.items()) {
        auto it = setters().find(key);
        if (it == setters().end())
            return plat::make_error("window configuration: unknown key \"" + key + "\"");
        // A setter's type error is returned from here unchanged.
        PLAT_TRY(it->second(config, value));
    }
    return config;
}

plat::Result<WindowBuilder> WindowBuilder::from_config(const AppHandle& app, WindowConfig config) {
    // The parent is looked up by label among the windows registered at this moment. A config with
    // no parent skips the check.
    if (config.parent && !app->find_window_by_label(*config.parent))
        return plat::make_error("parent window \"" + *config.parent + "\" does not exist");
    return WindowBuilder(app, std::move(config));
}

WindowBuilder& WindowBuilder::add_init_script(std::string script, InitScriptScope scope) {
    // Scripts are kept in the order added, each with its scope. Returning *this lets calls be
    // chained.
    m_init_scripts.push_back(InitScript{std::move(script), scope});
    return *this;
}

}  // namespace tressal
