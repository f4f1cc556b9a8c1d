// The tasks posted to the main thread, for a backend's event loop. Toolkit
// free: the backend says how to wake its loop and runs what is due from it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace tressal {

class MainQueue {
public:
    // Asks the event loop to call run_due() soon. Called with the queue's lock
    // held, from any thread: it must only signal the loop.
    using Wake = std::function<void()>;

    explicit MainQueue(Wake wake);
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Queues `task` to run on the main thread, after every task queued before
    // it. Never runs it within the call, even on the main thread. False once
    // the loop has ended; `task` is then destroyed unrun. Any thread.
    bool post(std::function<void()> task);

    // The loop runs from now on: wakes it for what was queued before. Main
    // thread.
    void start();

    // Runs, in order, the tasks queued before this call. Main thread, from the
    // event loop; a task may post more or end the loop.
    void run_due();

    // The loop has ended: later posts fail, and tasks still queued are
    // destroyed here without running. Main thread; idempotent.
    void end();

private:
    enum class State { BeforeLoop, Running, Ended };

    Wake m_wake;
    std::mutex m_mutex;
    State m_state = State::BeforeLoop;
    std::deque<std::function<void()>> m_tasks;
};

}  // namespace tressal
