// A save scheduler driven by a hand-moved clock, for tests and benchmarks of
// the store's delayed save. Timers run on the thread that advances the clock.
#pragma once

#include <tressal/store.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace fenwo_test {

class ManualSaveScheduler final : public tressal::store::SaveScheduler {
public:
    using Ms = std::chrono::milliseconds;

    std::shared_ptr<tressal::TimerHandle> schedule_after(Ms delay, std::function<void()> task) override {
        std::lock_guard lock(m_mutex);
        // Restarted waits leave cancelled timers behind; drop them now and then.
        if (m_timers.size() >= 64)
            std::erase_if(m_timers, [](const auto& entry) { return !entry.second->live(); });
        auto timer = std::make_shared<Timer>(std::move(task));
        m_timers.emplace(std::make_pair(m_now + delay, m_sequence++), timer);
        return timer;
    }

    // Moves the clock forward, running every timer that falls due, in order.
    void advance(Ms by) {
        Ms target;
        {
            std::lock_guard lock(m_mutex);
            target = m_now + by;
        }
        for (;;) {
            std::shared_ptr<Timer> due;
            {
                std::lock_guard lock(m_mutex);
                auto it = m_timers.begin();
                if (it == m_timers.end() || it->first.first > target) {
                    m_now = target;
                    return;
                }
                m_now = it->first.first;
                due = it->second;
                m_timers.erase(it);
            }
            due->fire();
        }
    }

    Ms now() const {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    // Timers neither fired nor cancelled.
    std::size_t live_timers() const {
        std::lock_guard lock(m_mutex);
        std::size_t live = 0;
        for (const auto& [when, timer] : m_timers)
            live += timer->live() ? 1 : 0;
        return live;
    }

private:
    class Timer final : public tressal::TimerHandle {
    public:
        explicit Timer(std::function<void()> task) : m_task(std::move(task)) {}
        bool cancel() override {
            std::lock_guard lock(m_mutex);
            if (!m_task)
                return false;
            m_task = nullptr;
            return true;
        }
        void fire() {
            std::function<void()> task;
            {
                std::lock_guard lock(m_mutex);
                task = std::move(m_task);
                m_task = nullptr;
            }
            if (task)
                task();
        }
        bool live() const {
            std::lock_guard lock(m_mutex);
            return static_cast<bool>(m_task);
        }

    private:
        mutable std::mutex m_mutex;
        std::function<void()> m_task;
    };

    mutable std::mutex m_mutex;
    Ms m_now{0};
    std::uint64_t m_sequence = 0;
    std::map<std::pair<Ms, std::uint64_t>, std::shared_ptr<Timer>> m_timers;
};

}  // namespace fenwo_test
