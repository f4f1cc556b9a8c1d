#include "core/main_queue.hpp"

#include <utility>

namespace tressal {

MainQueue::MainQueue(Wake wake) : m_wake(std::move(wake)) {}

bool MainQueue::post(std::function<void()> task) {
    std::lock_guard lock(m_mutex);
    if (m_state == State::Ended)
        return false;
    m_tasks.push_back(std::move(task));
    // Before the loop runs, start() wakes it for everything queued.
    if (m_state == State::Running)
        m_wake();
    return true;
}

void MainQueue::start() {
    std::lock_guard lock(m_mutex);
    if (m_state != State::BeforeLoop)
        return;
    m_state = State::Running;
    if (!m_tasks.empty())
        m_wake();
}

void MainQueue::run_due() {
    std::deque<std::function<void()>> due;
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::Running)
            return;
        due.swap(m_tasks);
    }
    // Tasks posted while these run wake the loop again rather than join this
    // round, so a task that posts itself cannot starve the loop.
    while (!due.empty()) {
        auto task = std::move(due.front());
        due.pop_front();
        task();
    }
}

void MainQueue::end() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_state = State::Ended;
        dropped.swap(m_tasks);
    }
    // Destroyed outside the lock: their destructors may post (and fail) or
    // release a waiting caller.
    dropped.clear();
}

}  // namespace tressal
