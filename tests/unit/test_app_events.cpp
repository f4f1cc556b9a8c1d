// Application events: every web view and every native listener of the name.
#include "fake_window.hpp"

#include <gtest/gtest.h>

namespace {

using fenwo_test::FakeWindow;
using fenwo_test::InlineApp;

TEST(AppEvents, EmitToAllReachesEveryWindowAndNativeListenersOfThatName) {
    auto app = std::make_shared<InlineApp>();
    auto main = std::make_shared<FakeWindow>("main", app);
    auto other = std::make_shared<FakeWindow>("other", app);
    app->register_window(main);
    app->register_window(other);

    std::vector<std::string> heard, unrelated;
    auto id = app->listen("download_progress", [&](std::string_view payload) { heard.emplace_back(payload); });
    app->listen("store://change", [&](std::string_view payload) { unrelated.emplace_back(payload); });

    ASSERT_TRUE(app->emit_to_all("download_progress", R"({"fileId":"1","downloaded":3,"total":0})"));
    using Events = std::vector<std::pair<std::string, std::string>>;
    const Events expected{{"download_progress", R"({"fileId":"1","downloaded":3,"total":0})"}};
    EXPECT_EQ(main->events, expected);
    EXPECT_EQ(other->events, expected);
    EXPECT_EQ(heard, std::vector<std::string>{R"({"fileId":"1","downloaded":3,"total":0})"});
    EXPECT_TRUE(unrelated.empty());

    app->unlisten(id);
    ASSERT_TRUE(app->emit_to_all("download_progress", "null"));
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(main->events.size(), 2u);
}

TEST(AppEvents, EmitToReachesOneWindowOnly) {
    auto app = std::make_shared<InlineApp>();
    auto main = std::make_shared<FakeWindow>("main", app);
    auto other = std::make_shared<FakeWindow>("other", app);
    app->register_window(main);
    app->register_window(other);
    ASSERT_TRUE(app->emit_to("other", "ping", "1"));
    EXPECT_TRUE(main->events.empty());
    EXPECT_EQ(other->events.size(), 1u);
}

TEST(AppEvents, AListenerMayListenAgainWhileBeingCalled) {
    // Regression guard: listeners run outside the listener lock.
    auto app = std::make_shared<InlineApp>();
    int calls = 0;
    app->listen("e", [&](std::string_view) {
        ++calls;
        app->listen("e2", [](std::string_view) {});
    });
    ASSERT_TRUE(app->emit_to_all("e", "null"));
    EXPECT_EQ(calls, 1);
}

TEST(AppWindows, FindAndListByLabel) {
    auto app = std::make_shared<InlineApp>();
    EXPECT_EQ(app->find_window_by_label("main"), nullptr);
    EXPECT_TRUE(app->list_windows().empty());
    auto main = std::make_shared<FakeWindow>("main", app);
    app->register_window(main);
    EXPECT_EQ(app->find_window_by_label("main"), main);
    EXPECT_EQ(app->find_window_by_label("Main"), nullptr);
    app->unregister_window("main");
    EXPECT_TRUE(app->list_windows().empty());
}

}  // namespace
