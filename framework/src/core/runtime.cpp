#include <tressal/runtime.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace tressal {

namespace {

class Timer final : public TimerHandle {
public:
    explicit Timer(std::function<void()> task) : m_task(std::move(task)) {}

    bool cancel() override {
        std::lock_guard lock(m_mutex);
        if (m_state != State::Pending)
            return false;
        m_state = State::Cancelled;
        m_task = nullptr;
        return true;
    }

    // Claims the task for running; empty when it was cancelled.
    std::function<void()> claim() {
        std::lock_guard lock(m_mutex);
        if (m_state != State::Pending)
            return nullptr;
        m_state = State::Started;
        return std::move(m_task);
    }

private:
    enum class State { Pending, Started, Cancelled };
    std::mutex m_mutex;
    State m_state = State::Pending;
    std::function<void()> m_task;
};

}  // namespace

struct Runtime::Impl {
    std::mutex mutex;
    std::condition_variable work_cv;
    std::deque<std::function<void()>> queue;
    std::size_t idle_workers = 0;

    std::condition_variable timer_cv;
    std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Timer>> timers;
    bool timer_thread_started = false;

    // Workers that find nothing to do for this long leave.
    static constexpr std::chrono::seconds idle_timeout{30};

    void spawn(std::function<void()> task) {
        std::unique_lock lock(mutex);
        queue.push_back(std::move(task));
        // Each queued task needs a worker of its own: an idle one that has not
        // yet taken an earlier task does not count twice. Otherwise start one,
        // so a task never waits behind blocked ones.
        if (idle_workers >= queue.size()) {
            work_cv.notify_one();
            return;
        }
        ++idle_workers;
        lock.unlock();
        std::thread([this] { worker_loop(); }).detach();
    }

    void worker_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (!work_cv.wait_for(lock, idle_timeout, [&] { return !queue.empty(); })) {
                --idle_workers;
                return;
            }
            auto task = std::move(queue.front());
            queue.pop_front();
            --idle_workers;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            ++idle_workers;
        }
    }

    std::shared_ptr<TimerHandle> schedule(std::chrono::milliseconds delay, std::function<void()> task) {
        auto timer = std::make_shared<Timer>(std::move(task));
        std::lock_guard lock(mutex);
        timers.emplace(std::chrono::steady_clock::now() + delay, timer);
        if (!timer_thread_started) {
            timer_thread_started = true;
            std::thread([this] { timer_loop(); }).detach();
        }
        timer_cv.notify_one();
        return timer;
    }

    void timer_loop() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (timers.empty()) {
                timer_cv.wait(lock);
                continue;
            }
            auto due = timers.begin()->first;
            if (std::chrono::steady_clock::now() < due) {
                timer_cv.wait_until(lock, due);
                continue;
            }
            auto timer = timers.begin()->second;
            timers.erase(timers.begin());
            lock.unlock();
            if (auto task = timer->claim())
                spawn(std::move(task));
            lock.lock();
        }
    }
};

Runtime::Runtime() : m_impl(std::make_unique<Impl>()) {}
Runtime::~Runtime() = default;

Runtime& Runtime::shared() {
    // Never destroyed: detached workers may still be running at exit.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::spawn(std::function<void()> task) { m_impl->spawn(std::move(task)); }

std::shared_ptr<TimerHandle> Runtime::schedule_after(std::chrono::milliseconds delay, std::function<void()> task) {
    return m_impl->schedule(delay, std::move(task));
}

}  // namespace tressal
