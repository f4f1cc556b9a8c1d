// The Win32 event loop: what posting to the main thread promises before,
// while and after the loop runs, and the guard served by that loop inside
// one process.
#include "plugins/single_instance_guard.hpp"
#include "win32/win32_app.hpp"

#include <tressal/single_instance.hpp>
#include <tressal/window.hpp>

#include <gtest/gtest.h>

#include <plat/instance_window.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tressal::win32::Win32App;

// Each app gets an identifier, and the guard tests pass a per-process one so their window and
// mutex names do not collide with another run.
std::shared_ptr<Win32App> make_app(std::string identifier = "com.larkspire.fenwo.loop-test") {
    tressal::AppContext context;
    context.config.identifier = std::move(identifier);
    return std::make_shared<Win32App>(std::move(context));
}

// Counts its runs; its use count tells whether a task holding it still exists.
struct Probe {
    std::atomic<int> runs{0};
};

// Posts made before run_loop are queued: the start step runs first, then the tasks in posting
// order, including the one from another thread. The last task finds itself on the main thread and
// ends the loop with quit.
TEST(Win32EventLoop, TasksPostedBeforeTheLoopRunAfterTheStartStepInOrder) {
    auto app = make_app();
    std::vector<std::string> seen;
    ASSERT_TRUE(app->post_to_main([&] { seen.push_back("first"); }));
    // Joined before the next post, so its task's place in the queue is fixed.
    std::thread([&] { EXPECT_TRUE(app->post_to_main([&] { seen.push_back("from a thread"); })); }).join();
    ASSERT_TRUE(app->post_to_main([&] {
        seen.push_back(app->on_main_thread() ? "last, on main" : "last, elsewhere");
        app->quit();
    }));
    auto ran = app->run_loop([&]() -> plat::Result<void> {
        seen.push_back("start");
        return {};
    });
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(seen, (std::vector<std::string>{"start", "first", "from a thread", "last, on main"}));
}

// 4 threads × 500 = 2000 tasks; each thread's indices must run in order on the main thread, and
// the task that brings done to 2000 quits.
TEST(Win32EventLoop, TasksFromManyThreadsAllRunOnTheMainThreadInTheirOrder) {
    constexpr int threads = 4, per_thread = 500;
    auto app = make_app();
    std::vector<std::vector<int>> order(threads);
    std::atomic<int> off_main{0};
    // A plain int, since every task is expected to run on the main thread, one at a time.
    int done = 0;
    std::vector<std::thread> posters;
    // The posters start inside the start step, so they post while the loop is running.
    auto ran = app->run_loop([&]() -> plat::Result<void> {
        for (int t = 0; t < threads; ++t)
            posters.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i)
                    EXPECT_TRUE(app->post_to_main([&, t, i] {
                        if (!app->on_main_thread())
                            ++off_main;
                        order[t].push_back(i);
                        if (++done == threads * per_thread)
                            app->quit();
                    }));
            });
        return {};
    });
    // The loop ends only after all 2000 tasks ran, so every poster has finished posting; joining
    // is still needed before the threads are destroyed.
    for (auto& poster : posters)
        poster.join();
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(off_main, 0);
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(order[t].size(), static_cast<std::size_t>(per_thread));
        for (int i = 0; i < per_thread; ++i)
            ASSERT_EQ(order[t][i], i);
    }
}

// A post made after quit, from inside a task, is accepted but never runs. Once the loop has ended,
// posts from the main thread or any other are refused, and in both cases the task and its captured
// probe are destroyed.
TEST(Win32EventLoop, AfterTheLoopEndedPostsAreRefusedAndDropped) {
    auto app = make_app();
    auto probe = std::make_shared<Probe>();
    ASSERT_TRUE(app->post_to_main([&, probe] {
        app->quit();
        // Accepted while the loop still runs, never run: the loop ends first.
        EXPECT_TRUE(app->post_to_main([probe] { ++probe->runs; }));
    }));
    // nullptr: no start step.
    ASSERT_TRUE(app->run_loop(nullptr));
    EXPECT_EQ(probe.use_count(), 1) << "tasks left in the queue are destroyed when the loop ends";

    EXPECT_FALSE(app->post_to_main([probe] { ++probe->runs; }));
    std::thread([&] { EXPECT_FALSE(app->post_to_main([probe] { ++probe->runs; })); }).join();
    EXPECT_EQ(probe.use_count(), 1) << "a refused task is destroyed at once";
    EXPECT_EQ(probe->runs, 0);
}

// returned_after_task is set only after run_on_main_sync returns, so it is true only if the task
// had already run on the main thread by then.
TEST(Win32EventLoop, RunOnMainSyncWaitsForTheTaskAndFailsOnceTheLoopEnded) {
    auto app = make_app();
    std::thread worker;
    bool ran_on_main = false;
    std::atomic<bool> returned_after_task{false};
    ASSERT_TRUE(app->run_loop([&]() -> plat::Result<void> {
        worker = std::thread([&] {
            auto synced = app->run_on_main_sync([&] { ran_on_main = app->on_main_thread(); });
            EXPECT_TRUE(synced);
            returned_after_task = ran_on_main;
            app->quit();
        });
        return {};
    }));
    worker.join();
    EXPECT_TRUE(returned_after_task);

    // Called from another thread after the loop ended, it must fail with the message below instead
    // of blocking.
    std::thread([&] {
        auto late = app->run_on_main_sync([] {});
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().message, "the event loop has ended");
    }).join();
}

// A quit requested before the loop starts still lets the start step run once; the queued task is
// dropped without running.
TEST(Win32EventLoop, QuitBeforeTheLoopRunsEndsItRightAfterTheStartStep) {
    auto app = make_app();
    auto probe = std::make_shared<Probe>();
    app->quit();
    ASSERT_TRUE(app->post_to_main([probe] { ++probe->runs; }));
    int starts = 0;
    ASSERT_TRUE(app->run_loop([&]() -> plat::Result<void> {
        ++starts;
        return {};
    }));
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(probe->runs, 0);
    EXPECT_EQ(probe.use_count(), 1);
}

// The start step's error is what run_loop returns; the loop then counts as ended, so queued tasks
// are destroyed and later posts refused.
TEST(Win32EventLoop, FailedStartStepIsReturnedAndEndsTheLoop) {
    auto app = make_app();
    auto probe = std::make_shared<Probe>();
    ASSERT_TRUE(app->post_to_main([probe] { ++probe->runs; }));
    auto ran = app->run_loop([]() -> plat::Result<void> { return plat::make_error("setup broke"); });
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "setup broke");
    EXPECT_EQ(probe->runs, 0);
    EXPECT_EQ(probe.use_count(), 1);
    EXPECT_FALSE(app->post_to_main([] {}));
}

// run_loop refuses a thread other than the test thread that made the app, and refuses a second run
// on the same app.
TEST(Win32EventLoop, RunsOnlyOnItsMainThreadAndOnlyOnce) {
    auto app = make_app();
    std::thread([&] {
        auto elsewhere = app->run_loop(nullptr);
        EXPECT_FALSE(elsewhere);
    }).join();
    app->quit();
    ASSERT_TRUE(app->run_loop(nullptr));
    EXPECT_FALSE(app->run_loop(nullptr));
}

// The builder is made from the config, but build itself fails on this app; a failed build leaves
// no window listed.
TEST(Win32EventLoop, WindowsCannotBeBuiltWithoutAWindowBackend) {
    auto app = make_app();
    tressal::WindowConfig config;
    config.label = "main";
    auto builder = tressal::WindowBuilder::from_config(app, config);
    ASSERT_TRUE(builder);
    auto window = builder->build();
    ASSERT_FALSE(window);
    EXPECT_NE(window.error().message.find("no window backend"), std::string::npos) << window.error().message;
    EXPECT_TRUE(app->list_windows().empty());
}

// Records its hooks into a shared log.
class LoggingPlugin final : public tressal::Plugin {
public:
    // Keeps a reference to log, so the log must outlive the plugin that run_app owns.
    LoggingPlugin(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
    std::string_view name() const override { return m_name; }
    plat::Result<void> initialize(const tressal::AppHandle&) override {
        m_log.push_back("initialize " + m_name);
        return {};
    }
    void on_exit(const tressal::AppHandle&) override { m_log.push_back("exit " + m_name); }

private:
    std::string m_name;
    std::vector<std::string>& m_log;
};

// No plugin hook is logged, so the menu hook runs, and fails, before any plugin initializes.
TEST(Win32RunApp, MenuHookErrorIsReturnedBeforeAnyPluginStarts) {
    std::vector<std::string> log;
    tressal::AppBuilder builder;
    builder.menu([](const tressal::AppHandle&) -> plat::Result<tressal::Menu> { return plat::make_error("no menu"); });
    builder.plugin(std::make_unique<LoggingPlugin>("a", log));
    auto ran = tressal::run_app(std::move(builder), {});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "no menu");
    EXPECT_TRUE(log.empty());
}

// Order: menu, plugins in registration order, then setup on the thread that called run_app. A
// failed setup returns its error and skips every on_exit.
TEST(Win32RunApp, PluginsStartInOrderThenSetupRunsOnTheMainThreadAndItsErrorIsReturned) {
    std::vector<std::string> log;
    tressal::AppBuilder builder;
    builder.menu([&](const tressal::AppHandle& app) {
        log.push_back("menu");
        return tressal::make_menu(app, {});
    });
    builder.plugin(std::make_unique<LoggingPlugin>("a", log));
    builder.plugin(std::make_unique<LoggingPlugin>("b", log));
    const auto main_thread = std::this_thread::get_id();
    builder.setup([&](const tressal::AppHandle&) -> plat::Result<void> {
        log.push_back(std::this_thread::get_id() == main_thread ? "setup on main" : "setup elsewhere");
        return plat::make_error("setup failed");
    });
    auto ran = tressal::run_app(std::move(builder), {});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, "setup failed");
    // A failed setup is a fatal failure: no exit notification.
    EXPECT_EQ(log, (std::vector<std::string>{"menu", "initialize a", "initialize b", "setup on main"}));
}

// The guard inside one process: its window is served by the loop, and its
// exit step leaves nothing behind.
TEST(Win32EventLoop, GuardWindowIsServedByTheLoopAndItsExitStepLeavesNothing) {
    namespace si = tressal::single_instance;
    // The derived names use the same suffixes the guard's endpoint carries. The identifier is
    // ASCII, so widening one char at a time gives the same text.
    const std::string identifier = "com.larkspire.fenwo.loop-test-" + std::to_string(GetCurrentProcessId());
    const std::wstring mutex_name = std::wstring(identifier.begin(), identifier.end()) + L"-sim";
    const std::wstring class_name = std::wstring(identifier.begin(), identifier.end()) + L"-sic";
    const std::wstring title = std::wstring(identifier.begin(), identifier.end()) + L"-siw";
    auto app = make_app(identifier);

    std::vector<std::string> handed;
    bool on_main = false;
    // Records whether it ran on the main thread with this app, puts cwd ahead of the arguments,
    // and ends the loop.
    si::detail::Guard guard([&](const tressal::AppHandle& handle, std::vector<std::string> args, std::string cwd) {
        on_main = handle == app && app->on_main_thread();
        handed = std::move(args);
        handed.insert(handed.begin(), std::move(cwd));
        app->quit();
    });
    // No other holder of the mutex exists in this process, so this guard comes First and owns the
    // endpoint window.
    ASSERT_EQ(guard.start(app, {}, std::nullopt), si::detail::Role::First);
    ASSERT_TRUE(guard.has_endpoint());

    std::thread sender;
    LRESULT answer = 0;
    // SendMessageW blocks the sender until the main thread's loop dispatches WM_COPYDATA to the
    // guard window, which shows the loop serves it.
    ASSERT_TRUE(app->run_loop([&]() -> plat::Result<void> {
        sender = std::thread([&] {
            HWND window = FindWindowW(class_name.c_str(), title.c_str());
            // Split at '|', this gives cwd "C:\here" and arguments "a" and "b"; sizeof includes
            // the terminating NUL, 12 bytes.
            char text[] = "C:\\here|a|b";
            COPYDATASTRUCT data{1542, sizeof text, text};
            answer = SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        });
        return {};
    }));
    sender.join();
    // 1 is the window procedure's answer for an accepted hand-over.
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(on_main);
    EXPECT_EQ(handed, (std::vector<std::string>{"C:\\here", "a", "b"}));

    guard.stop();
    EXPECT_EQ(FindWindowW(class_name.c_str(), title.c_str()), nullptr);
    // GetLastError must be read right after CreateMutexW; ERROR_ALREADY_EXISTS would mean the
    // guard's mutex still existed.
    HANDLE next = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
    DWORD error = GetLastError();
    ASSERT_NE(next, nullptr);
    EXPECT_NE(error, static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << "the exit step released and closed the mutex";
    // Released and closed so nothing of this test outlives it.
    ReleaseMutex(next);
    CloseHandle(next);
}

// Ends a loop that would otherwise never end, so a broken loop fails its
// test instead of hanging it: a WM_QUIT thread message at the deadline.
class LoopWatchdog {
public:
    // Takes the id of the thread that makes it, the one about to run the loop. m_thread is
    // declared last, so the watcher starts only after the mutex, condition variable and flags
    // exist.
    LoopWatchdog() : m_main_thread(GetCurrentThreadId()), m_thread([this] { watch(); }) {}
    // Sets m_done under the lock, so the watcher cannot miss it between its check and its wait,
    // then joins. It is destroyed only after run_loop has returned.
    ~LoopWatchdog() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    bool fired() const { return m_fired; }

private:
    void watch() {
        std::unique_lock lock(m_mutex);
        // wait_for with a predicate returns false only if 20 s passed without m_done.
        if (!m_cv.wait_for(lock, std::chrono::seconds(20), [this] { return m_done; })) {
            m_fired = true;
            PostThreadMessageW(m_main_thread, WM_QUIT, 0, 0);
        }
    }

    DWORD m_main_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::atomic<bool> m_fired{false};
    std::thread m_thread;
};

// Serves this thread's messages until `done` is signalled or 20 s passed.
void pump_messages_until(HANDLE done) {
    // One deadline for the whole wait, so repeated wake-ups cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Returns WAIT_OBJECT_0 when done is signalled and WAIT_OBJECT_0 + 1 when input is queued.
        // left is clamped to 0 past the deadline, so a negative count is never cast to DWORD.
        DWORD woke = MsgWaitForMultipleObjects(1, &done, FALSE, left.count() > 0 ? static_cast<DWORD>(left.count()) : 0,
                                               QS_ALLINPUT);
        // Signalled, timed out or failed: stop pumping.
        if (woke != WAIT_OBJECT_0 + 1)
            return;
        MSG message;
        // Drains the whole queue before waiting again, since QS_ALLINPUT wakes only for messages
        // that arrived after the last look at the queue.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
    }
}

// A setup hook that pumps messages (a dialog, a wait on a window) must not
// run a hand-over before the main window it is about to create exists.
TEST(Win32EventLoop, HandOverArrivingWhileTheSetupHookPumpsMessagesRunsAfterTheHook) {
    namespace si = tressal::single_instance;
    const std::string identifier = "com.larkspire.fenwo.pump-test-" + std::to_string(GetCurrentProcessId());
    auto app = make_app(identifier);
    std::vector<std::string> log;
    si::detail::Guard guard([&](const tressal::AppHandle&, std::vector<std::string>, std::string cwd) {
        log.push_back("hand-over " + cwd);
        app->quit();
    });
    ASSERT_EQ(guard.start(app, {}, std::nullopt), si::detail::Role::First);

    // If the hand-over never quits the loop, the watchdog ends it after 20 s and the test fails
    // instead of hanging.
    LoopWatchdog watchdog;
    // While the start step is still running, its own pumping dispatches the guard window's
    // message; the hand-over must wait until the step returns, as the expected log order shows.
    ASSERT_TRUE(app->run_loop([&]() -> plat::Result<void> {
        HANDLE answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread sender([&] {
            // The length is given, so the 10 bytes are "C:\here|a" plus a NUL; only the cwd,
            // "C:\here", is logged.
            EXPECT_TRUE(plat::CopyDataWindow::send(identifier + "-sic", identifier + "-siw", 1542,
                                                   std::string("C:\\here|a\0", 10)));
            SetEvent(answered);
        });
        pump_messages_until(answered);
        sender.join();
        CloseHandle(answered);
        log.push_back("setup returns");
        return {};
    }));
    EXPECT_FALSE(watchdog.fired());
    EXPECT_EQ(log, (std::vector<std::string>{"setup returns", "hand-over C:\\here"}));
    guard.stop();
}

// As when the thread's message queue is full.
BOOL WINAPI failing_post(HWND, UINT, WPARAM, LPARAM) {
    // Same signature as PostMessageW, so the app can call it in place of the real post.
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
}

TEST(Win32EventLoop, WakeUpsAndQuitWhosePostsFailAreNotLost) {
    auto app = make_app();
    // Every message post the app makes from now on fails, so tasks and quit must reach the loop
    // some other way.
    app->set_post_message(&failing_post);
    std::vector<std::string> ran;
    std::thread worker;
    bool all_ran = false;
    LoopWatchdog watchdog;
    ASSERT_TRUE(app->run_loop([&]() -> plat::Result<void> {
        worker = std::thread([&] {
            // Each post comes while the loop waits idle: only a wake-up can
            // bring it to the task.
            for (const char* name : {"first", "second"}) {
                // Each task is awaited before the next is posted, so every post finds the loop
                // idle.
                std::promise<void> done;
                auto future = done.get_future();
                EXPECT_TRUE(app->post_to_main([&, name] {
                    ran.push_back(name);
                    done.set_value();
                }));
                // On timeout the worker gives up without quit; the watchdog then ends the loop and
                // all_ran stays false.
                if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
                    return;
            }
            all_ran = true;
            app->quit();
        });
        return {};
    }));
    worker.join();
    EXPECT_FALSE(watchdog.fired()) << "the loop did not end on quit()";
    EXPECT_TRUE(all_ran);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
