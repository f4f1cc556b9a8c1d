// What the running copy does with a hand-over: bring a window forward.
#include "src/utils/init/second_instance.hpp"

#include "single_instance_test_support.hpp"

#include <gtest/gtest.h>

using namespace fenwo_test;

namespace {

// A window that records the operations it receives. Like the real one, focus
// changes nothing while hidden or minimised.
class FakeWindow final : public tressal::Window {
public:
    FakeWindow(std::string label, tressal::AppHandle app, std::vector<std::string>& log)
        : m_label(std::move(label)), m_app(std::move(app)), m_log(log) {}

    bool minimized = false;
    bool visible = true;
    bool focused = false;
    std::optional<std::string> unminimize_error, focus_error;

    const std::string& label() const override { return m_label; }
    tressal::AppHandle app() const override { return m_app.lock(); }

    plat::Result<void> unminimize() override {
        note("unminimize");
        if (unminimize_error)
            return plat::make_error(*unminimize_error);
        minimized = false;
        return {};
    }
    plat::Result<void> focus() override {
        note("focus");
        if (focus_error)
            return plat::make_error(*focus_error);
        if (visible && !minimized)
            focused = true;
        return {};
    }
    plat::Result<void> show() override { return record("show"); }
    plat::Result<void> hide() override { return record("hide"); }
    plat::Result<void> minimize() override { return record("minimize"); }
    plat::Result<void> set_position(std::int32_t, std::int32_t) override { return record("set_position"); }
    plat::Result<void> set_size(std::uint32_t, std::uint32_t) override { return record("set_size"); }
    plat::Result<void> center() override { return record("center"); }
    plat::Result<void> set_fullscreen(bool) override { return record("set_fullscreen"); }
    plat::Result<void> maximize() override { return record("maximize"); }
    plat::Result<void> unmaximize() override { return record("unmaximize"); }
    plat::Result<void> set_title(std::string_view) override { return record("set_title"); }
    plat::Result<void> close() override { return record("close"); }
    plat::Result<bool> is_minimized() const override { return minimized; }
    plat::Result<bool> is_maximized() const override { return false; }
    plat::Result<bool> is_fullscreen() const override { return false; }
    plat::Result<bool> is_visible() const override { return visible; }
    plat::Result<bool> is_focused() const override { return focused; }
    void add_event_listener(tressal::WindowEventListener) override {}
    void eval_script(std::string) override {}
    plat::Result<void> navigate(std::string_view) override { return record("navigate"); }
    void deliver_event(std::string_view, const std::string&) override {}

private:
    void note(const char* what) { m_log.push_back(m_label + ":" + what); }
    plat::Result<void> record(const char* what) {
        note(what);
        return {};
    }

    std::string m_label;
    std::weak_ptr<tressal::App> m_app;
    std::vector<std::string>& m_log;
};

class FocusMainWindow : public ::testing::Test {
public:
    std::shared_ptr<FakeWindow> add(std::string label) {
        auto window = std::make_shared<FakeWindow>(std::move(label), m_app, m_log);
        m_app->register_window(window);
        return window;
    }

    std::shared_ptr<QueueApp> m_app = QueueApp::make("com.larkspire.fenwo.desktop");
    std::vector<std::string> m_log;
};

TEST_F(FocusMainWindow, MinimisedMainIsRestoredThenFocused) {
    auto main = add("main");
    main->minimized = true;
    add("other");
    ASSERT_TRUE(fenwo::focus_main_window(m_app));
    EXPECT_EQ(m_log, (std::vector<std::string>{"main:unminimize", "main:focus"}));
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->focused);
}

TEST_F(FocusMainWindow, HiddenMainIsNeverShown) {
    auto main = add("main");
    main->visible = false;
    ASSERT_TRUE(fenwo::focus_main_window(m_app));
    EXPECT_EQ(m_log, (std::vector<std::string>{"main:unminimize", "main:focus"}));
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->focused);
}

TEST_F(FocusMainWindow, WithoutMainTheListedWindowIsFocusedButNotRestored) {
    auto other = add("popup");
    other->minimized = true;
    ASSERT_TRUE(fenwo::focus_main_window(m_app));
    EXPECT_EQ(m_log, (std::vector<std::string>{"popup:focus"}));
    EXPECT_TRUE(other->minimized);
}

TEST_F(FocusMainWindow, Failures) {
    struct Case {
        const char* name;
        std::function<void(FocusMainWindow&)> prepare;
        std::string message;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"no_window_at_all", [](FocusMainWindow&) {}, "Sorry, no window found", {}},
        {"unminimize_fails",
         [](FocusMainWindow& t) { t.add("main")->unminimize_error = "event loop gone"; },
         "Sorry, can't unminimize window: event loop gone",
         {"main:unminimize"}},
        {"focus_of_main_fails",
         [](FocusMainWindow& t) { t.add("main")->focus_error = "event loop gone"; },
         "Sorry, can't focus window: event loop gone",
         {"main:unminimize", "main:focus"}},
        {"focus_of_other_fails",
         [](FocusMainWindow& t) { t.add("popup")->focus_error = "event loop gone"; },
         "Can't Bring Window to Focus: event loop gone",
         {"popup:focus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_app = QueueApp::make("com.larkspire.fenwo.desktop");
        m_log.clear();
        c.prepare(*this);
        auto result = fenwo::focus_main_window(m_app);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(m_log, c.log);
    }
}

TEST_F(FocusMainWindow, CallbackIgnoresWhatItWasHanded) {
    auto main = add("main");
    main->minimized = true;
    fenwo::on_second_instance(m_app, {"/usr/bin/fenwo", "https://127.0.0.1/x", "--devtools"}, "/somewhere");
    EXPECT_EQ(m_log, (std::vector<std::string>{"main:unminimize", "main:focus"}));
}

TEST_F(FocusMainWindow, CallbackWritesAFailureToStandardErrorAndGoesOn) {
    testing::internal::CaptureStderr();
    fenwo::on_second_instance(m_app, {}, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Sorry, no window found\n");
}

}  // namespace
