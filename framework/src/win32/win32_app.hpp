// Win32 backend: the application's event loop as a Win32 message loop on the
// main thread. There is no window backend yet: windows cannot be built, and
// the loop serves the guard's hand-over window and tasks posted to the main
// thread. Windows-only header.
#pragma once

#include "core/main_queue.hpp"

#include <tressal/app.hpp>

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tressal::win32 {

class Win32App final : public App {
public:
    // The constructing thread becomes the main thread.
    explicit Win32App(AppContext context);
    ~Win32App() override;

    // Queues `task` for the main thread. Any thread. Before the loop runs the
    // task waits for it and runs after the loop's start step; once the loop
    // has ended the task is dropped (destroyed on the calling thread) and the
    // answer is false.
    bool post_to_main(std::function<void()> task) override;
    bool on_main_thread() const override;

    // Runs the loop on the main thread until quit(): first `start` (the setup
    // hook), before any message is handled, then the queued tasks, then
    // messages and tasks as they come. An error from `start`, or no loop at
    // all, ends it at once and is returned. Runs once; when it returns, tasks
    // still queued have been dropped.
    plat::Result<void> run_loop(const std::function<plat::Result<void>()>& start);

    // Asks the loop to end after the message it is handling. Any thread;
    // before the loop runs it makes the loop end right after its start step.
    void quit();

    // How the loop's messages are posted; PostMessageW unless a test makes
    // it fail. Call before the loop runs.
    using PostMessageFunction = BOOL (*)(HWND, UINT, WPARAM, LPARAM);
    void set_post_message(PostMessageFunction post) { m_post = post; }

    std::vector<std::unique_ptr<Plugin>> plugins;
    CommandHandler handler;

private:
    static LRESULT CALLBACK wake_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void wake();
    void run_tasks();
    bool quit_requested();
    void end_loop();

    std::thread::id m_main_thread;
    PostMessageFunction m_post = &PostMessageW;
    HWND m_wake = nullptr;  // message-only window of the main thread
    // Signalled when a message cannot be posted (a full queue): the loop
    // waits on it beside its messages, so no wake-up or quit is ever lost.
    HANDLE m_wake_event = nullptr;
    // Set from a wake until the loop takes the queued tasks: one wake stands
    // for everything queued meanwhile.
    std::atomic<bool> m_wake_pending{false};

    std::mutex m_mutex;  // guards the three below
    bool m_loop_started = false;
    bool m_quit_requested = false;
    bool m_loop_running = false;

    MainQueue m_tasks;
};

}  // namespace tressal::win32
