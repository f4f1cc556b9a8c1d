// The guard on Windows: a named mutex marks the first copy, and a hidden
// top-level window of the first copy receives later copies' messages as
// WM_COPYDATA on the main thread.
#include "plugins/single_instance_guard.hpp"

#include <plat/instance_window.hpp>

#include <cstdio>

namespace tressal::single_instance::detail {

namespace {

void report(const std::string& text) { std::fprintf(stderr, "single-instance: %s\n", text.c_str()); }

}  // namespace

struct Guard::Native {
    plat::NamedMutex m_mutex;      // held from start-up to the exit step
    plat::CopyDataWindow m_window;  // the hand-over window, main thread's
};

Guard::Guard(SecondInstanceCallback callback) : m_callback(std::move(callback)) {}

Guard::~Guard() { stop(); }

bool Guard::has_endpoint() const { return m_native && m_native->m_window.is_open(); }

Role Guard::start(const AppHandle& app, const std::vector<std::string>& args, const std::optional<std::string>& cwd) {
    if (role() != Role::Unchecked)
        return role();
    m_native = std::make_unique<Native>();
    Native& n = *m_native;
    const std::string& identifier = app->config().identifier;
    const std::string class_name = identifier + std::string(endpoint_suffix);
    const std::string title = identifier + std::string(window_title_suffix);

    auto mutex = plat::NamedMutex::create_owned(identifier + std::string(lock_suffix));
    if (!mutex) {
        // Unguarded but usable: run as a full copy.
        report(mutex.error().message);
        m_role = Role::Ordinary;
        return role();
    }

    if (mutex->has_value()) {
        n.m_mutex = std::move(**mutex);
        m_role = Role::First;
        // The window procedure only queues the hand-over: the callback runs
        // from the event loop, never from a message pump inside the setup
        // hook, so the main window exists by then.
        auto receiver = [weak_app = std::weak_ptr<App>(app), callback = m_callback](std::uintptr_t tag,
                                                                                    std::string_view bytes) {
            AppHandle handle = weak_app.lock();
            if (tag != second_instance_tag || !handle)
                return;
            handle->post_to_main([handle, callback, hand_over = parse_second_instance_text(bytes)]() mutable {
                if (callback)
                    callback(handle, std::move(hand_over.args), std::move(hand_over.cwd));
            });
        };
        auto window = plat::CopyDataWindow::create(class_name, title, std::move(receiver));
        if (!window) {
            // Still the first copy; later launches will run as ordinary copies.
            report(window.error().message);
            return role();
        }
        n.m_window = std::move(window).value();
        return role();
    }

    // Another copy holds the mutex. Returns once the running copy's window
    // procedure has handled the message; whatever it answers, this copy is done.
    const SecondInstanceMessage message = build_second_instance_message(cwd, args);
    if (!plat::CopyDataWindow::send(class_name, title, message.tag, message.text)) {
        // The holder has no hand-over window (yet): run as a full copy.
        m_role = Role::Ordinary;
        return role();
    }
    m_role = Role::HandedOver;
    return role();
}

void Guard::stop() {
    if (!m_native)
        return;
    m_native->m_mutex.release();
    m_native->m_window.close();
}

}  // namespace tressal::single_instance::detail
