// Tasks posted to the main thread: never run within the post, held until the
// loop runs, dropped unrun once it has ended, and callers that wait for them
// released when that happens.
#include "core/main_queue.hpp"

#include <tressal/app.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A queue whose "event loop" is the test: wakes are counted, and the test
// calls run_due() itself.
struct Loop {
    std::mutex mutex;
    std::condition_variable woken;
    int wakes = 0;
    tressal::MainQueue queue{[this] {
        std::lock_guard lock(mutex);
        ++wakes;
        woken.notify_all();
    }};

    int wake_count() {
        std::lock_guard lock(mutex);
        return wakes;
    }
    bool wait_wakes(int count) {
        std::unique_lock lock(mutex);
        return woken.wait_for(lock, 10s, [&] { return wakes >= count; });
    }
};

// Records whether a task ran and whether it was destroyed.
struct Probe {
    bool ran = false;
    std::shared_ptr<int> owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;

    std::function<void()> task() {
        return [this, keep = std::move(owned)] { ran = true; };
    }
    bool destroyed() const { return watch.expired(); }
};

TEST(MainQueue, WhenATaskRunsDependsOnTheLoopsState) {
    enum class Posted { BeforeLoop, WhileRunning, AfterEnd, BeforeLoopNeverRun };
    struct Case {
        const char* name;
        Posted posted;
        bool accepted;
        bool ran;
    };
    const std::vector<Case> cases = {
        {"before the loop runs: held, then run", Posted::BeforeLoop, true, true},
        {"while the loop runs", Posted::WhileRunning, true, true},
        {"after the loop ended: refused", Posted::AfterEnd, false, false},
        {"before a loop that never runs: dropped", Posted::BeforeLoopNeverRun, true, false},
    };
    for (const auto& c : cases) {
        Loop loop;
        Probe probe;
        if (c.posted == Posted::WhileRunning)
            loop.queue.start();
        if (c.posted == Posted::AfterEnd)
            loop.queue.end();

        bool accepted = loop.queue.post(probe.task());
        EXPECT_EQ(accepted, c.accepted) << c.name;
        EXPECT_FALSE(probe.ran) << c.name << ": ran within the post";
        // Nothing runs before the loop does, whatever asks for it.
        loop.queue.run_due();
        if (c.posted == Posted::BeforeLoop || c.posted == Posted::BeforeLoopNeverRun) {
            EXPECT_FALSE(probe.ran) << c.name << ": ran before the loop";
            EXPECT_EQ(loop.wake_count(), 0) << c.name;
        }
        if (c.posted == Posted::BeforeLoop) {
            loop.queue.start();
            EXPECT_EQ(loop.wake_count(), 1) << c.name << ": the loop was not woken for the held task";
            loop.queue.run_due();
        }
        loop.queue.end();
        EXPECT_EQ(probe.ran, c.ran) << c.name;
        EXPECT_TRUE(probe.destroyed()) << c.name << ": the task outlived the loop";
    }
}

TEST(MainQueue, RunsInPostingOrderAndLaterPostsWaitForTheNextRound) {
    Loop loop;
    loop.queue.start();
    std::vector<std::string> order;
    ASSERT_TRUE(loop.queue.post([&] {
        order.push_back("a");
        // Posted from the main thread while running: not within this round.
        ASSERT_TRUE(loop.queue.post([&] { order.push_back("c"); }));
        order.push_back("a-done");
    }));
    ASSERT_TRUE(loop.queue.post([&] { order.push_back("b"); }));
    loop.queue.run_due();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a-done", "b"}));
    EXPECT_EQ(loop.wake_count(), 3);
    loop.queue.run_due();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a-done", "b", "c"}));
    loop.queue.end();
}

TEST(MainQueue, TaskDroppedAtTheEndMayPostFromItsDestructor) {
    Loop loop;
    loop.queue.start();
    bool posted_again = true;
    struct PostsWhenDestroyed {
        tressal::MainQueue* queue;
        bool* result;
        ~PostsWhenDestroyed() { *result = queue->post([] {}); }
    };
    auto on_drop = std::make_shared<PostsWhenDestroyed>(PostsWhenDestroyed{&loop.queue, &posted_again});
    ASSERT_TRUE(loop.queue.post([on_drop = std::move(on_drop)] {}));
    loop.queue.end();
    EXPECT_FALSE(posted_again);
}

// An application whose main thread is the test's and whose loop is a Loop.
class LoopApp final : public tressal::App {
public:
    LoopApp() : App(tressal::AppContext{}) {}
    bool post_to_main(std::function<void()> task) override { return loop.queue.post(std::move(task)); }
    bool on_main_thread() const override { return std::this_thread::get_id() == m_main; }
    Loop loop;

private:
    std::thread::id m_main = std::this_thread::get_id();
};

// A caller whose task the loop never gets to is not left waiting.
TEST(RunOnMainSync, CallerIsReleasedWithAnErrorWhenTheLoopEndsFirst) {
    LoopApp app;
    app.loop.queue.start();
    bool ran = false;
    plat::Result<void> result;
    std::thread caller([&] { result = app.run_on_main_sync([&] { ran = true; }); });
    ASSERT_TRUE(app.loop.wait_wakes(1)) << "the task was never posted";
    app.loop.queue.end();
    caller.join();
    EXPECT_FALSE(ran);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "the event loop has ended");
}

TEST(RunOnMainSync, RunsOnTheMainThreadOnceTheLoopRuns) {
    LoopApp app;
    app.loop.queue.start();
    std::thread::id ran_on;
    plat::Result<void> result = plat::make_error("not run");
    std::thread caller([&] { result = app.run_on_main_sync([&] { ran_on = std::this_thread::get_id(); }); });
    ASSERT_TRUE(app.loop.wait_wakes(1));
    app.loop.queue.run_due();
    caller.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    app.loop.queue.end();
}

}  // namespace
