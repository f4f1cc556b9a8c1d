#include "win32/win32_app.hpp"

#include "core/app_lifecycle.hpp"

#include <plat/os.hpp>

namespace tressal::win32 {

namespace {

constexpr wchar_t loop_class[] = L"tressal.main-loop";
constexpr UINT run_tasks_message = WM_APP + 1;
constexpr UINT quit_message = WM_APP + 2;

HINSTANCE module_instance() { return GetModuleHandleW(nullptr); }

}  // namespace

Win32App::Win32App(AppContext context)
    : App(std::move(context)), m_main_thread(std::this_thread::get_id()), m_tasks([this] { wake(); }) {}

Win32App::~Win32App() { end_loop(); }

bool Win32App::on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }

bool Win32App::post_to_main(std::function<void()> task) { return m_tasks.post(std::move(task)); }

void Win32App::wake() {
    // One wake message stands for everything queued until it is handled, so
    // a burst of posts cannot fill the thread's message queue. When the
    // queue is full anyway the event carries the wake, and the pending flag
    // stays set until the loop has taken the tasks.
    if (!m_wake_pending.exchange(true) && !m_post(m_wake, run_tasks_message, 0, 0))
        SetEvent(m_wake_event);
}

void Win32App::quit() {
    std::lock_guard lock(m_mutex);
    m_quit_requested = true;
    // The loop checks the request after every message; the message only
    // makes it look now (and ends a modal loop on the way).
    if (m_loop_running && !m_post(m_wake, quit_message, 0, 0))
        SetEvent(m_wake_event);
}

bool Win32App::quit_requested() {
    std::lock_guard lock(m_mutex);
    return m_quit_requested;
}

void Win32App::run_tasks() {
    m_wake_pending = false;
    // What is still queued once the loop is asked to end is dropped with
    // the loop, not run.
    if (!quit_requested())
        m_tasks.run_due();
}

LRESULT CALLBACK Win32App::wake_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32App*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == run_tasks_message) {
        self->run_tasks();
        return 0;
    }
    if (self && message == quit_message) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void Win32App::end_loop() {
    if (!on_main_thread())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_loop_started = true;
        m_loop_running = false;
    }
    m_tasks.end();
    if (m_wake) {
        DestroyWindow(m_wake);
        m_wake = nullptr;
    }
    if (m_wake_event) {
        CloseHandle(m_wake_event);
        m_wake_event = nullptr;
    }
}

plat::Result<void> Win32App::run_loop(const std::function<plat::Result<void>()>& start) {
    if (!on_main_thread())
        return plat::make_error("the event loop must run on the main thread");
    {
        std::lock_guard lock(m_mutex);
        if (m_loop_started)
            return plat::make_error("the event loop runs only once");
        m_loop_started = true;
    }

    // Posting goes through a message-only window rather than thread
    // messages: a modal loop (a message box, a window being dragged) drops
    // thread messages but still dispatches window messages.
    static std::once_flag registered;
    static DWORD register_error = 0;
    std::call_once(registered, [] {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &Win32App::wake_proc;
        window_class.hInstance = module_instance();
        window_class.lpszClassName = loop_class;
        if (!RegisterClassExW(&window_class))
            register_error = GetLastError();
    });
    if (register_error != 0) {
        end_loop();
        return plat::make_error("cannot register the event loop's window class: " +
                                plat::os_error_text(static_cast<int>(register_error)));
    }
    // Auto-reset: each signal is taken once.
    m_wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_wake_event) {
        DWORD error = GetLastError();
        end_loop();
        return plat::make_error("cannot create the event loop's wake event: " +
                                plat::os_error_text(static_cast<int>(error)));
    }
    m_wake = CreateWindowExW(0, loop_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module_instance(), this);
    if (!m_wake) {
        DWORD error = GetLastError();
        end_loop();
        return plat::make_error("cannot create the event loop's window: " +
                                plat::os_error_text(static_cast<int>(error)));
    }

    // The start step runs before any message is handled: a hand-over sent
    // while the application was being built waits until it is done.
    if (start) {
        if (auto started = start(); !started) {
            end_loop();
            return started;
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_loop_running = true;
    }
    m_tasks.start();

    DWORD error = 0;
    while (!quit_requested()) {
        DWORD woke = MsgWaitForMultipleObjectsEx(1, &m_wake_event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woke == WAIT_OBJECT_0) {
            run_tasks();
            continue;
        }
        if (woke != WAIT_OBJECT_0 + 1) {
            error = GetLastError();
            break;
        }
        MSG message;
        bool ended = false;
        while (!ended && !quit_requested() && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                ended = true;
                break;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (ended)
            break;
    }
    end_loop();
    if (error != 0)
        return plat::make_error("the event loop failed: " + plat::os_error_text(static_cast<int>(error)));
    return {};
}

}  // namespace tressal::win32

namespace tressal {

plat::Result<std::shared_ptr<Window>> WindowBuilder::build() {
    return plat::make_error("cannot create the window \"" + m_config.label +
                            "\": this build of the program has no window backend");
}

plat::Result<void> run_app(AppBuilder builder, AppContext context) {
    auto app = std::make_shared<win32::Win32App>(std::move(context));
    SetupHook setup = PLAT_TRY(detail::start_app(app, builder, app->plugins, app->handler));

    // Without a window backend no window can open, so nothing ends the loop
    // on its own: it runs until quit().
    PLAT_TRY(app->run_loop([&]() -> plat::Result<void> {
        if (setup)
            return setup(app);
        return {};
    }));

    detail::finish_app(app, app->plugins);
}

}  // namespace tressal
