// A window for unit tests and benchmarks: records every operation as text,
// keeps its state the way a real window would (maximize() makes it
// maximised, focus() does nothing while hidden or minimised), and answers
// the queries from fields the test sets, or fails them on request.
#pragma once

#include <tressal/app.hpp>
#include <tressal/window.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fenwo_test {

class FakeWindow : public tressal::Window {
public:
    // Whether calls are written to `ops`, `queries` and the shared log;
    // benchmarks turn it off so the logs do not grow with every iteration.
    enum class Logging { On, Off };

    // `shared_log`, when given, also receives every operation as
    // "<label>: <op>", so a test with several windows sees the order across them.
    explicit FakeWindow(std::string label = "main", tressal::AppHandle app = nullptr,
                        std::vector<std::string>* shared_log = nullptr)
        : m_label(std::move(label)), m_app(app), m_shared_log(shared_log) {}

    // What the queries answer; operations change these as a window would.
    bool minimized = false, maximized = false, fullscreen = false, visible = true, focused = false;
    // Operations and queries named here fail ("*": every one of them), with
    // `failure_text` or else "<name> failed". A failed operation is still
    // logged but changes nothing.
    std::vector<std::string> failing;
    std::optional<std::string> failure_text;
    Logging logging = Logging::On;

    // The queries not every backend answers (title() to flag()) and destroy():
    // with Provided::No they stay unanswered and destroy() is not carried out,
    // as in the base class.
    tressal::Provided extras = tressal::Provided::No;
    std::string title_text;
    tressal::PhysicalSize size{800, 600};  // inner; set_size changes it
    tressal::PhysicalSize frame{800, 600};
    tressal::PhysicalPosition inner{0, 0}, outer{0, 0};  // set_position moves `outer`
    double scale = 1;
    std::map<tressal::WindowFlag, bool> flags{
        {tressal::WindowFlag::Decorated, true},   {tressal::WindowFlag::Resizable, true},
        {tressal::WindowFlag::Closable, true},    {tressal::WindowFlag::Maximizable, true},
        {tressal::WindowFlag::Minimizable, true}, {tressal::WindowFlag::Enabled, true},
        {tressal::WindowFlag::AlwaysOnTop, false}};

    // Every operation, e.g. "set_position 10 20", in call order.
    std::vector<std::string> ops;
    // Every query, e.g. "is_minimized", in call order.
    mutable std::vector<std::string> queries;
    std::vector<tressal::WindowEventListener> listeners;
    std::vector<std::pair<std::string, std::string>> events;  // delivered page events

    const std::string& label() const override { return m_label; }
    tressal::AppHandle app() const override { return m_app.lock(); }

    plat::Result<void> set_position(std::int32_t x, std::int32_t y) override {
        return act("set_position " + std::to_string(x) + " " + std::to_string(y), [&] { outer = {x, y}; });
    }
    plat::Result<void> set_size(std::uint32_t w, std::uint32_t h) override {
        return act("set_size " + std::to_string(w) + " " + std::to_string(h), [&] { size = {w, h}; });
    }
    plat::Result<void> center() override { return act("center", [] {}); }
    plat::Result<void> set_fullscreen(bool on) override {
        return act(on ? "set_fullscreen true" : "set_fullscreen false", [&] { fullscreen = on; });
    }
    plat::Result<void> maximize() override { return act("maximize", [&] { maximized = true; }); }
    plat::Result<void> unmaximize() override { return act("unmaximize", [&] { maximized = false; }); }
    plat::Result<void> minimize() override { return act("minimize", [&] { minimized = true; }); }
    plat::Result<void> unminimize() override { return act("unminimize", [&] { minimized = false; }); }
    plat::Result<void> show() override { return act("show", [&] { visible = true; }); }
    plat::Result<void> hide() override { return act("hide", [&] { visible = false; }); }
    plat::Result<void> focus() override { return act("focus", [&] { focused = visible && !minimized; }); }
    plat::Result<void> set_title(std::string_view title) override {
        return act("set_title " + std::string(title), [&] { title_text = title; });
    }
    plat::Result<void> close() override { return act("close", [] {}); }

    plat::Result<bool> is_minimized() const override { return answer("is_minimized", minimized); }
    plat::Result<bool> is_maximized() const override { return answer("is_maximized", maximized); }
    plat::Result<bool> is_fullscreen() const override { return answer("is_fullscreen", fullscreen); }
    plat::Result<bool> is_visible() const override { return answer("is_visible", visible); }
    plat::Result<bool> is_focused() const override { return answer("is_focused", focused); }

    void add_event_listener(tressal::WindowEventListener listener) override {
        listeners.push_back(std::move(listener));
    }
    void eval_script(std::string) override {}
    plat::Result<void> navigate(std::string_view url) override { return act("navigate " + std::string(url), [] {}); }
    void deliver_event(std::string_view event, const std::string& payload) override {
        events.emplace_back(std::string(event), payload);
    }

    plat::Result<std::optional<std::string>> title() const override { return extra("title", title_text); }
    plat::Result<std::optional<tressal::PhysicalSize>> inner_size() const override {
        return extra("inner_size", size);
    }
    plat::Result<std::optional<tressal::PhysicalSize>> outer_size() const override {
        return extra("outer_size", frame);
    }
    plat::Result<std::optional<tressal::PhysicalPosition>> inner_position() const override {
        return extra("inner_position", inner);
    }
    plat::Result<std::optional<tressal::PhysicalPosition>> outer_position() const override {
        return extra("outer_position", outer);
    }
    plat::Result<std::optional<double>> scale_factor() const override { return extra("scale_factor", scale); }
    plat::Result<std::optional<bool>> flag(tressal::WindowFlag which) const override {
        return extra("flag", flags.at(which));
    }
    plat::Result<tressal::Provided> destroy() override {
        if (extras == tressal::Provided::No)
            return tressal::Provided::No;
        auto done = act("destroy", [] {});
        if (!done)
            return std::move(done).error();
        return tressal::Provided::Yes;
    }

private:
    bool fails(std::string_view name) const {
        for (const auto& f : failing)
            if (f == name || f == "*")
                return true;
        return false;
    }
    plat::Error failure(std::string_view name) const {
        return plat::make_error(failure_text ? *failure_text : std::string(name) + " failed");
    }
    template <typename Effect>
    plat::Result<void> act(std::string op, Effect effect) {
        std::string name = op.substr(0, op.find(' '));
        if (logging == Logging::On) {
            if (m_shared_log)
                m_shared_log->push_back(m_label + ": " + op);
            ops.push_back(std::move(op));
        }
        if (fails(name))
            return failure(name);
        effect();
        return {};
    }
    plat::Result<bool> answer(const char* name, bool value) const {
        if (logging == Logging::On)
            queries.emplace_back(name);
        if (fails(name))
            return failure(name);
        return value;
    }
    template <typename T>
    plat::Result<std::optional<T>> extra(const char* name, T value) const {
        if (extras == tressal::Provided::No)
            return std::optional<T>();
        if (logging == Logging::On)
            queries.emplace_back(name);
        if (fails(name))
            return failure(name);
        return std::optional<T>(std::move(value));
    }

    std::string m_label;
    std::weak_ptr<tressal::App> m_app;  // weak: the app's window table holds the window
    std::vector<std::string>* m_shared_log;
};

// The events a window manager's move and resize produce.
inline tressal::WindowEvent moved(std::int32_t x, std::int32_t y) {
    tressal::WindowEvent event;
    event.kind = tressal::WindowEvent::Kind::Moved;
    event.x = x;
    event.y = y;
    return event;
}

inline tressal::WindowEvent resized(std::uint32_t width, std::uint32_t height) {
    tressal::WindowEvent event;
    event.kind = tressal::WindowEvent::Kind::Resized;
    event.width = width;
    event.height = height;
    return event;
}

// An application without a display: its "main thread" is the test's thread
// and posted tasks run at once.
class InlineApp final : public tressal::App {
public:
    explicit InlineApp(tressal::AppContext context = {}) : App(std::move(context)) {}
    bool post_to_main(std::function<void()> task) override {
        task();
        return true;
    }
    bool on_main_thread() const override { return true; }
};

}  // namespace fenwo_test
