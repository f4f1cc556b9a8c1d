// What the running copy does with a hand-over: bring a window forward.
#include "src/utils/init/second_instance.hpp"

#include "fake_window.hpp"
#include "single_instance_test_support.hpp"

#include <gtest/gtest.h>

using namespace fenwo_test;

namespace {

// Makes one operation of `window` fail with `text`.
void fail_with(FakeWindow& window, const char* operation, const char* text) {
    // Assigns a one-element list, so any operation set to fail earlier is cleared.
    window.failing = {operation};
    window.failure_text = text;
}

// Windows are registered on m_app and share m_log, which records each call in order as "label:
// operation".
class FocusMainWindow : public ::testing::Test {
public:
    std::shared_ptr<FakeWindow> add(std::string label) {
        auto window = std::make_shared<FakeWindow>(std::move(label), m_app, &m_log);
        m_app->register_window(window);
        return window;
    }

    std::shared_ptr<QueueApp> m_app = QueueApp::make("com.larkspire.fenwo.desktop");
    std::vector<std::string> m_log;
};

// When a window labelled main exists, it is unminimised before it is focused, and the other window
// gets no calls.
TEST_F(FocusMainWindow, MinimisedMainIsRestoredThenFocused) {
    auto main = add("main");
    main->minimized = true;
    add("other");
    ASSERT_TRUE(fenwo::focus_main_window(m_app));
    EXPECT_EQ(m_log, (std::vector<std::string>{"main: unminimize", "main: focus"}));
    EXPECT_FALSE(main->minimized);
    EXPECT_TRUE(main->focused);
}

// Both calls still go to a hidden main and the call succeeds, yet the window stays hidden and
// unfocused.
TEST_F(FocusMainWindow, HiddenMainIsNeverShown) {
    auto main = add("main");
    main->visible = false;
    ASSERT_TRUE(fenwo::focus_main_window(m_app));
    EXPECT_EQ(m_log, (std::vector<std::string>{"main: unminimize", "main: focus"}));
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->focused);
}

// Without main, a registered window is focused directly and is never unminimised.
TEST_F(FocusMainWindow, WithoutMainTheListedWindowIsFocusedButNotRestored) {
    auto other = add("popup");
    other->minimized = true;
    ASSERT_TRUE(fenwo::focus_main_window(m_app));
    EXPECT_EQ(m_log, (std::vector<std::string>{"popup: focus"}));
    EXPECT_TRUE(other->minimized);
}

// A failure stops the sequence at the failing step, and the log shows how far it got. The
// main-window path and the other-window path use different wording in their messages.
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
         [](FocusMainWindow& t) { fail_with(*t.add("main"), "unminimize", "event loop gone"); },
         "Sorry, can't unminimize window: event loop gone",
         {"main: unminimize"}},
        {"focus_of_main_fails",
         [](FocusMainWindow& t) { fail_with(*t.add("main"), "focus", "event loop gone"); },
         "Sorry, can't focus window: event loop gone",
         {"main: unminimize", "main: focus"}},
        {"focus_of_other_fails",
         [](FocusMainWindow& t) { fail_with(*t.add("popup"), "focus", "event loop gone"); },
         "Can't Bring Window to Focus: event loop gone",
         {"popup: focus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh app and log for each case, since prepare adds windows that would otherwise carry
        // over.
        m_app = QueueApp::make("com.larkspire.fenwo.desktop");
        m_log.clear();
        c.prepare(*this);
        auto result = fenwo::focus_main_window(m_app);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(m_log, c.log);
    }
}

// The arguments and working folder are not used, and the window calls match a plain
// focus_main_window.
TEST_F(FocusMainWindow, CallbackIgnoresWhatItWasHanded) {
    auto main = add("main");
    main->minimized = true;
    fenwo::on_second_instance(m_app, {"/usr/bin/fenwo", "https://127.0.0.1/x", "--devtools"}, "/somewhere");
    EXPECT_EQ(m_log, (std::vector<std::string>{"main: unminimize", "main: focus"}));
}

// With no window at all, the error text goes to stderr with a newline and on_second_instance
// returns normally.
TEST_F(FocusMainWindow, CallbackWritesAFailureToStandardErrorAndGoesOn) {
    testing::internal::CaptureStderr();
    fenwo::on_second_instance(m_app, {}, "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Sorry, no window found\n");
}

}  // namespace
