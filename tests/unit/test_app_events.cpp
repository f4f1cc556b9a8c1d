// Application events: every web view and every native listener of the name.
#include "fake_window.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace {

using fenwo_test::FakeWindow;
using fenwo_test::InlineApp;

// emit_to_all must push the event into every registered window's event list and call only the
// native listeners registered under exactly that name.
TEST(AppEvents, EmitToAllReachesEveryWindowAndNativeListenersOfThatName) {
    auto app = std::make_shared<InlineApp>();
    auto main = std::make_shared<FakeWindow>("main", app);
    auto other = std::make_shared<FakeWindow>("other", app);
    app->register_window(main);
    app->register_window(other);

    std::vector<std::string> heard, unrelated;
    // The id returned by listen is what unlisten takes later.
    auto id = app->listen("download_progress", [&](std::string_view payload) { heard.emplace_back(payload); });
    app->listen("store://change", [&](std::string_view payload) { unrelated.emplace_back(payload); });

    ASSERT_TRUE(app->emit_to_all("download_progress", R"({"fileId":"1","downloaded":3,"total":0})"));
    using Events = std::vector<std::pair<std::string, std::string>>;
    const Events expected{{"download_progress", R"({"fileId":"1","downloaded":3,"total":0})"}};
    EXPECT_EQ(main->events, expected);
    EXPECT_EQ(other->events, expected);
    EXPECT_EQ(heard, std::vector<std::string>{R"({"fileId":"1","downloaded":3,"total":0})"});
    EXPECT_TRUE(unrelated.empty());

    // After unlisten, a second emit still reaches the windows (main then has 2 events) but not the
    // removed listener (heard stays at 1).
    app->unlisten(id);
    ASSERT_TRUE(app->emit_to_all("download_progress", "null"));
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(main->events.size(), 2u);
}

// emit_to picks the target window by its label; the other window receives nothing.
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
    // The inner listen registers under a different name, so only the outer listener runs during
    // this dispatch and `calls` ends at 1.
    app->listen("e", [&](std::string_view) {
        ++calls;
        app->listen("e2", [](std::string_view) {});
    });
    ASSERT_TRUE(app->emit_to_all("e", "null"));
    EXPECT_EQ(calls, 1);
}

// Label lookup is exact and case-sensitive, so "Main" does not find "main". unregister_window by
// label empties the list again.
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

namespace {

// An app whose main thread is a thread of its own, running posted tasks.
class ThreadApp final : public tressal::App {
public:
    // The worker thread stands in for the main thread. It sleeps until a task arrives or stop is
    // set, and it exits only when the queue is empty, so tasks queued before stopping still run
    // first.
    ThreadApp() : App({}) {
        m_thread = std::thread([this] {
            std::unique_lock lock(m_mutex);
            for (;;) {
                m_cv.wait(lock, [&] { return m_stop || !m_tasks.empty(); });
                // Waking with an empty queue can only mean m_stop was set; with tasks pending the
                // loop keeps draining them even while stopping.
                if (m_tasks.empty())
                    return;
                auto task = std::move(m_tasks.front());
                m_tasks.erase(m_tasks.begin());
                // The lock is released while the task runs so post_to_main can queue more work
                // meanwhile, including from inside the task.
                lock.unlock();
                task();
                // The task and its captures are destroyed before the lock is taken again.
                task = nullptr;
                lock.lock();
            }
        });
        // on_main_thread compares against this id. Tasks can only be posted after the constructor
        // returns, so every task sees it set.
        m_main = m_thread.get_id();
    }
    // Sets stop under the lock, wakes the worker and joins it; tasks still queued run before the
    // join returns.
    ~ThreadApp() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    // Once stopped, a task is refused and never queued, so the caller learns it will not run.
    bool post_to_main(std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        if (m_stop)
            return false;
        m_tasks.push_back(std::move(task));
        m_cv.notify_all();
        return true;
    }
    bool on_main_thread() const override { return std::this_thread::get_id() == m_main; }
    // Only refuses later posts; it does not wake the worker, which keeps waiting until the
    // destructor notifies it.
    void stop_accepting() {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::function<void()>> m_tasks;
    bool m_stop = false;
    std::thread m_thread;
    std::thread::id m_main;
};

// Regression: the wait used to end before the task ran, which then ran on
// the main thread with the caller's state already gone.
TEST(RunOnMainSync, WaitsUntilTheTaskRanOnTheMainThread) {
    // Repeated 100 times with a 200 µs sleep inside the task, so a wait that returned early would
    // leave on_main or value unset when checked.
    ThreadApp app;
    for (int i = 0; i < 100; ++i) {
        bool on_main = false;
        int value = 0;
        auto result = app.run_on_main_sync([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            on_main = app.on_main_thread();
            value = i;
        });
        ASSERT_TRUE(result);
        EXPECT_TRUE(on_main);
        EXPECT_EQ(value, i);
    }
}

// post_to_main refuses the task after stop_accepting, so run_on_main_sync must report failure and
// the task must never run.
TEST(RunOnMainSync, FailsOnceTheLoopTakesNoMoreTasks) {
    ThreadApp app;
    app.stop_accepting();
    bool ran = false;
    auto result = app.run_on_main_sync([&] { ran = true; });
    EXPECT_FALSE(result);
    EXPECT_FALSE(ran);
}

}  // namespace
