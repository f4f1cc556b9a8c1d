// The built-in window plugin: "plugin:window|<command>" calls that passed the
// gate act on a window and answer once.
//
// Payloads (a JSON object; keys the command does not read are ignored):
//   every command but get_all_windows
//       "label": string, optional. The window to act on; without it the
//       calling window. A label no window has fails with
//       `window "<label>" not found`.
//   set_title   "value": string, the new title.
//   set_size    "value": the new inner size, one of
//                   {"width": W, "height": H}              physical pixels
//                   {"Physical": {"width": W, "height": H}} physical pixels
//                   {"Logical": {"width": W, "height": H}}  times the scale factor
//               W and H are numbers, rounded to whole physical pixels, which
//               must come to 1 … 65535.
//   all others  nothing besides "label"; a payload that is not an object
//               (a byte string included) means the calling window.
//
// Replies:
//   show hide close destroy center maximize unmaximize toggle_maximize
//   internal_toggle_maximize minimize unminimize set_focus set_title set_size
//                                            null
//   title                                    the title, a string
//   is_maximized is_minimized is_fullscreen is_visible is_focused
//   is_decorated is_resizable is_closable is_maximizable is_minimizable
//   is_enabled is_always_on_top              true or false
//   inner_size outer_size                    {"width": W, "height": H}, physical
//   inner_position outer_position            {"x": X, "y": Y}, physical
//   scale_factor                             a number
//   get_all_windows                          the labels, sorted
//
// Argument errors read "invalid args `<key>` for command `<command>`: <detail>",
// as for the program's own commands. A window operation's failure is answered
// with its text. Commands this plugin does not know, and queries the window's
// backend cannot answer, are declined, which the gate answers with
// "Command … not found".
#include "core/window_plugin.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tressal {

namespace {

// Nothing: decline the call, it has not been answered.
using Outcome = std::optional<CommandReply>;

constexpr double max_side = 65535;

CommandReply done(const plat::Result<void>& result) {
    return result ? CommandReply::success("null") : CommandReply::failure(result.error().message);
}


std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A query's answer as a reply: its JSON, its failure text, or a decline when
// the backend cannot tell.
template <typename T>
Outcome answer(const plat::Result<std::optional<T>>& result, const std::function<Json(const T&)>& to_json) {
    if (!result)
        return CommandReply::failure(result.error().message);
    if (!*result)
        return std::nullopt;
    return CommandReply::success(dump(to_json(**result)));
}

Outcome answer_bool(const plat::Result<bool>& result) {
    if (!result)
        return CommandReply::failure(result.error().message);
    return CommandReply::success(*result ? "true" : "false");
}

Outcome answer_flag(const Window& window, WindowFlag which) {
    return answer<bool>(window.flag(which), [](const bool& value) { return Json(value); });
}

Json size_json(const PhysicalSize& size) { return Json{{"width", size.width}, {"height", size.height}}; }

Json position_json(const PhysicalPosition& position) { return Json{{"x", position.x}, {"y", position.y}}; }

Outcome toggle_maximize(Window& window) {
    auto maximized = window.is_maximized();
    if (!maximized)
        return CommandReply::failure(maximized.error().message);
    return done(*maximized ? window.unmaximize() : window.maximize());
}

// One side of a size: a finite number that rounds into 1 … max_side.
std::optional<std::uint32_t> side(const Json& value, double scale) {
    if (!value.is_number())
        return std::nullopt;
    double scaled = std::round(value.get<double>() * scale);
    if (!std::isfinite(scaled) || scaled < 1 || scaled > max_side)
        return std::nullopt;
    return static_cast<std::uint32_t>(scaled);
}

// Reads "value" of set_size. Nothing when the size is logical and the
// backend cannot give the scale factor.
std::optional<plat::Result<PhysicalSize>> read_size(const Window& window, const CommandCall& call,
                                                    std::string_view command) {
    auto fail = [&](std::string detail) -> plat::Result<PhysicalSize> {
        return argument_error(command, "value", detail);
    };
    if (std::holds_alternative<Bytes>(call.payload))
        return fail("command " + std::string(command) +
                    " expected a value for key value but the IPC call used a bytes payload");
    const Json& payload = std::get<Json>(call.payload);
    auto found = payload.is_object() ? payload.find("value") : payload.end();
    if (!payload.is_object() || found == payload.end())
        return fail("command " + std::string(command) + " missing required key value");

    const Json* size = &*found;
    double scale = 1;
    if (size->is_object() && size->size() == 1 && (size->contains("Physical") || size->contains("Logical"))) {
        if (size->contains("Logical")) {
            auto factor = window.scale_factor();
            if (!factor)
                return plat::Result<PhysicalSize>(std::move(factor).error());
            if (!*factor)
                return std::nullopt;
            scale = **factor;
        }
        size = &size->begin().value();
    }
    static const std::string shape =
        "expected {\"width\", \"height\"} in physical pixels, or that under \"Physical\" or \"Logical\"";
    if (!size->is_object() || !size->contains("width") || !size->contains("height"))
        return fail(shape);
    auto width = side((*size)["width"], scale);
    auto height = side((*size)["height"], scale);
    if (!width || !height)
        return fail("width and height must be numbers that come to 1 to 65535 physical pixels, got " + dump(*size));
    return plat::Result<PhysicalSize>(PhysicalSize{*width, *height});
}

using Handler = std::function<Outcome(Window&, const CommandCall&, std::string_view command)>;

const std::unordered_map<std::string_view, Handler>& handlers() {
    static const std::unordered_map<std::string_view, Handler> table = [] {
        std::unordered_map<std::string_view, Handler> t;
        auto action = [&](std::string_view name, plat::Result<void> (Window::*op)()) {
            t.emplace(name, [op](Window& w, const CommandCall&, std::string_view) { return done((w.*op)()); });
        };
        action("show", &Window::show);
        action("hide", &Window::hide);
        action("close", &Window::close);
        action("center", &Window::center);
        action("maximize", &Window::maximize);
        action("unmaximize", &Window::unmaximize);
        action("minimize", &Window::minimize);
        action("unminimize", &Window::unminimize);
        action("set_focus", &Window::focus);

        t.emplace("destroy", [](Window& w, const CommandCall&, std::string_view) -> Outcome {
            auto result = w.destroy();
            if (!result)
                return CommandReply::failure(result.error().message);
            if (*result == Provided::No)
                return std::nullopt;
            return CommandReply::success("null");
        });
        t.emplace("toggle_maximize", [](Window& w, const CommandCall&, std::string_view) { return toggle_maximize(w); });
        // The double-click on a drag region: only a resizable window changes.
        t.emplace("internal_toggle_maximize", [](Window& w, const CommandCall&, std::string_view) -> Outcome {
            auto resizable = w.flag(WindowFlag::Resizable);
            if (!resizable)
                return CommandReply::failure(resizable.error().message);
            if (!*resizable)
                return std::nullopt;
            if (!**resizable)
                return CommandReply::success("null");
            return toggle_maximize(w);
        });

        t.emplace("set_title", [](Window& w, const CommandCall& call, std::string_view command) -> Outcome {
            auto title = take_string_arg(call, command, "value");
            if (!title)
                return CommandReply::failure(title.error().message);
            return done(w.set_title(*title));
        });
        t.emplace("set_size", [](Window& w, const CommandCall& call, std::string_view command) -> Outcome {
            auto size = read_size(w, call, command);
            if (!size)
                return std::nullopt;
            if (!*size)
                return CommandReply::failure(size->error().message);
            return done(w.set_size((*size)->width, (*size)->height));
        });

        t.emplace("title", [](Window& w, const CommandCall&, std::string_view) {
            return answer<std::string>(w.title(), [](const std::string& text) { return Json(text); });
        });
        auto state = [&](std::string_view name, plat::Result<bool> (Window::*query)() const) {
            t.emplace(name, [query](Window& w, const CommandCall&, std::string_view) { return answer_bool((w.*query)()); });
        };
        state("is_maximized", &Window::is_maximized);
        state("is_minimized", &Window::is_minimized);
        state("is_fullscreen", &Window::is_fullscreen);
        state("is_visible", &Window::is_visible);
        state("is_focused", &Window::is_focused);
        auto flag = [&](std::string_view name, WindowFlag which) {
            t.emplace(name, [which](Window& w, const CommandCall&, std::string_view) { return answer_flag(w, which); });
        };
        flag("is_decorated", WindowFlag::Decorated);
        flag("is_resizable", WindowFlag::Resizable);
        flag("is_closable", WindowFlag::Closable);
        flag("is_maximizable", WindowFlag::Maximizable);
        flag("is_minimizable", WindowFlag::Minimizable);
        flag("is_enabled", WindowFlag::Enabled);
        flag("is_always_on_top", WindowFlag::AlwaysOnTop);

        t.emplace("inner_size", [](Window& w, const CommandCall&, std::string_view) {
            return answer<PhysicalSize>(w.inner_size(), size_json);
        });
        t.emplace("outer_size", [](Window& w, const CommandCall&, std::string_view) {
            return answer<PhysicalSize>(w.outer_size(), size_json);
        });
        t.emplace("inner_position", [](Window& w, const CommandCall&, std::string_view) {
            return answer<PhysicalPosition>(w.inner_position(), position_json);
        });
        t.emplace("outer_position", [](Window& w, const CommandCall&, std::string_view) {
            return answer<PhysicalPosition>(w.outer_position(), position_json);
        });
        t.emplace("scale_factor", [](Window& w, const CommandCall&, std::string_view) {
            return answer<double>(w.scale_factor(), [](const double& factor) { return Json(factor); });
        });
        return t;
    }();
    return table;
}

// The window the call names with "label", else the calling one.
plat::Result<std::shared_ptr<Window>> target_window(const AppHandle& app, const CommandCall& call,
                                                    std::string_view command) {
    const Json* payload = std::get_if<Json>(&call.payload);
    if (payload && payload->is_object() && payload->contains("label")) {
        auto label = take_string_arg(call, command, "label");
        if (!label)
            return std::move(label).error();
        auto window = app ? app->find_window_by_label(*label) : nullptr;
        if (!window)
            return plat::make_error("window " + to_json_value(*label) + " not found");
        return window;
    }
    if (!call.webview)
        return plat::make_error("no calling window");
    return call.webview;
}

Outcome all_windows(const AppHandle& app) {
    std::vector<std::string> labels;
    if (app)
        for (const auto& window : app->list_windows())
            labels.push_back(window->label());
    std::sort(labels.begin(), labels.end());
    return CommandReply::success(dump(Json(labels)));
}

class WindowPlugin final : public Plugin {
public:
    std::string_view name() const override { return "window"; }

    bool on_command(const AppHandle& app, CommandCall& call) override {
        auto bar = call.command.find('|');
        if (bar == std::string::npos)
            return false;
        std::string_view command = std::string_view(call.command).substr(bar + 1);

        Outcome outcome;
        if (command == "get_all_windows") {
            outcome = all_windows(app);
        } else {
            auto found = handlers().find(command);
            if (found == handlers().end())
                return false;
            auto window = target_window(app, call, command);
            outcome = window ? found->second(**window, call, command) : CommandReply::failure(window.error().message);
        }
        if (!outcome)
            return false;
        reply_to_call(call, *outcome);
        return true;
    }
};

}  // namespace

std::unique_ptr<Plugin> window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace tressal
