#include <tressal/runtime.hpp>

#include <plat/os.hpp>

#include <condition_variable>
#include <cstdio>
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

std::error_code start_detached_thread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return {};
    } catch (const std::system_error& e) {
        return e.code();
    }
}

struct Runtime::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(ThreadStarter starter) : start_thread(std::move(starter)) {}

    std::mutex mutex;
    ThreadStarter start_thread;
    std::condition_variable work_cv;
    std::deque<std::function<void()>> queue;
    // Workers waiting for a task. Each queued task is owed one of them.
    std::size_t idle_workers = 0;
    // Live workers, busy or idle (counted from just before their start).
    std::size_t workers = 0;

    std::condition_variable timer_cv;
    std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Timer>> timers;
    bool timer_thread_started = false;
    bool stopped = false;

    // Workers that find nothing to do for this long leave.
    static constexpr std::chrono::seconds idle_timeout{30};

    plat::Result<void> spawn(std::function<void()> task) {
        if (auto failed = submit(task))
            return plat::os_error(failed.value());
        return {};
    }

    // Hands `task` to a worker; when none can be started, returns the
    // system's error code and leaves `task` with the caller.
    std::error_code submit(std::function<void()>& task) {
        std::unique_lock lock(mutex);
        // An idle worker not yet owed to an earlier queued task takes it;
        // otherwise a new worker starts with it, so a task never waits behind
        // blocked ones.
        if (idle_workers > queue.size()) {
            queue.push_back(std::move(task));
            work_cv.notify_one();
            return {};
        }
        auto start = start_thread;
        lock.unlock();
        return start_worker(start, task);
    }

    // Starts a worker whose first task is `task`; on failure `task` is left
    // with the caller and nothing has changed.
    std::error_code start_worker(const ThreadStarter& start, std::function<void()>& task) {
        auto first = std::make_shared<std::function<void()>>(std::move(task));
        {
            std::lock_guard lock(mutex);
            ++workers;
        }
        auto failed = start([self = shared_from_this(), first] {
            auto run = std::move(*first);
            run();
            run = nullptr;
            self->worker_loop();
        });
        if (failed) {
            task = std::move(*first);
            std::lock_guard lock(mutex);
            --workers;
        }
        return failed;
    }

    void worker_loop() {
        std::unique_lock lock(mutex);
        ++idle_workers;
        for (;;) {
            if (!work_cv.wait_for(lock, idle_timeout, [&] { return !queue.empty(); })) {
                --idle_workers;
                --workers;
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
            // Without the thread the timer stays registered and the next
            // schedule tries again; nothing is thrown at the caller.
            auto failed = start_thread([self = shared_from_this()] { self->timer_loop(); });
            if (failed)
                std::fprintf(stderr, "runtime: no timer thread: %s\n", plat::os_error_text(failed.value()).c_str());
            else
                timer_thread_started = true;
        }
        timer_cv.notify_one();
        return timer;
    }

    void timer_loop() {
        std::unique_lock lock(mutex);
        while (!stopped) {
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
            if (auto task = timer->claim()) {
                // With no worker to be had, the timer thread runs it rather
                // than lose it; later timers wait meanwhile.
                if (submit(task))
                    task();
            }
            lock.lock();
        }
    }
};

Runtime::Runtime(ThreadStarter starter) : m_impl(std::make_shared<Impl>(std::move(starter))) {}

Runtime::~Runtime() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->stopped = true;
    m_impl->timer_cv.notify_all();
}

Runtime& Runtime::shared() {
    // Never destroyed: detached workers may still be running at exit.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

plat::Result<void> Runtime::spawn(std::function<void()> task) { return m_impl->spawn(std::move(task)); }

std::size_t Runtime::worker_count() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->workers;
}

std::shared_ptr<TimerHandle> Runtime::schedule_after(std::chrono::milliseconds delay, std::function<void()> task) {
    return m_impl->schedule(delay, std::move(task));
}

ThreadStarter Runtime::replace_thread_starter(ThreadStarter starter) {
    std::lock_guard lock(m_impl->mutex);
    return std::exchange(m_impl->start_thread, std::move(starter));
}

}  // namespace tressal
