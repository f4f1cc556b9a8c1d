// A window for unit tests: records every operation as text and answers the
// state queries from fields the test sets (or fails them on request).
#pragma once

#include <tressal/app.hpp>
#include <tressal/window.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fenwo_test {

class FakeWindow : public tressal::Window {
public:
    explicit FakeWindow(std::string label = "main", tressal::AppHandle app = nullptr)
        : m_label(std::move(label)), m_app(std::move(app)) {}

    // What the queries answer; a query listed in `failing` fails instead.
    bool minimized = false, maximized = false, fullscreen = false, visible = true, focused = false;
    std::vector<std::string> failing;
    // Every operation, e.g. "set_position 10 20", in call order.
    std::vector<std::string> ops;
    std::vector<tressal::WindowEventListener> listeners;
    std::vector<std::pair<std::string, std::string>> events;  // delivered page events

    const std::string& label() const override { return m_label; }
    tressal::AppHandle app() const override { return m_app; }

    plat::Result<void> set_position(std::int32_t x, std::int32_t y) override {
        return record("set_position " + std::to_string(x) + " " + std::to_string(y));
    }
    plat::Result<void> set_size(std::uint32_t w, std::uint32_t h) override {
        return record("set_size " + std::to_string(w) + " " + std::to_string(h));
    }
    plat::Result<void> center() override { return record("center"); }
    plat::Result<void> set_fullscreen(bool on) override {
        return record(on ? "set_fullscreen true" : "set_fullscreen false");
    }
    plat::Result<void> maximize() override { return record("maximize"); }
    plat::Result<void> unmaximize() override { return record("unmaximize"); }
    plat::Result<void> minimize() override { return record("minimize"); }
    plat::Result<void> unminimize() override { return record("unminimize"); }
    plat::Result<void> show() override { return record("show"); }
    plat::Result<void> hide() override { return record("hide"); }
    plat::Result<void> focus() override { return record("focus"); }
    plat::Result<void> set_title(std::string_view title) override { return record("set_title " + std::string(title)); }
    plat::Result<void> close() override { return record("close"); }

    plat::Result<bool> is_minimized() const override { return answer("is_minimized", minimized); }
    plat::Result<bool> is_maximized() const override { return answer("is_maximized", maximized); }
    plat::Result<bool> is_fullscreen() const override { return answer("is_fullscreen", fullscreen); }
    plat::Result<bool> is_visible() const override { return answer("is_visible", visible); }
    plat::Result<bool> is_focused() const override { return answer("is_focused", focused); }

    void add_event_listener(tressal::WindowEventListener listener) override {
        listeners.push_back(std::move(listener));
    }
    void eval_script(std::string) override {}
    plat::Result<void> navigate(std::string_view url) override { return record("navigate " + std::string(url)); }
    void deliver_event(std::string_view event, const std::string& payload) override {
        events.emplace_back(std::string(event), payload);
    }

private:
    bool fails(const std::string& name) const {
        for (const auto& f : failing)
            if (f == name)
                return true;
        return false;
    }
    plat::Result<void> record(std::string op) {
        std::string name = op.substr(0, op.find(' '));
        ops.push_back(std::move(op));
        if (fails(name))
            return plat::make_error(name + " failed");
        return {};
    }
    plat::Result<bool> answer(const char* name, bool value) const {
        const_cast<FakeWindow*>(this)->ops.push_back(name);
        if (fails(name))
            return plat::make_error(std::string(name) + " failed");
        return value;
    }

    std::string m_label;
    tressal::AppHandle m_app;
};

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
