// The guard on Windows: a named mutex marks the first copy, and a hidden
// top-level window of the first copy receives later copies' messages as
// WM_COPYDATA on the main thread.
#include "plugins/single_instance_guard.hpp"

#include "win32/wide.hpp"

#include <plat/os.hpp>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

namespace tressal::single_instance::detail {

namespace {

void report(const std::string& text) { std::fprintf(stderr, "single-instance: %s\n", text.c_str()); }

std::string system_text(DWORD error) { return plat::os_error_text(static_cast<int>(error)); }

// What the hand-over window carries from its creation to its destruction.
struct WindowState {
    AppHandle app;
    SecondInstanceCallback callback;
};

LRESULT CALLBACK single_instance_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE: {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return 0;
    }
    case WM_COPYDATA: {
        auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!data || data->dwData != second_instance_tag || !state)
            return 1;
        // The text is read up to its first NUL, but never past the cbData
        // bytes the system copied for us: a sender that left the NUL out
        // must not make us read foreign memory.
        std::string_view text;
        if (data->lpData && data->cbData > 0)
            text = std::string_view(static_cast<const char*>(data->lpData), data->cbData);
        HandOver hand_over = parse_second_instance_text(text);
        if (state->callback)
            state->callback(state->app, std::move(hand_over.args), std::move(hand_over.cwd));
        return 1;
    }
    case WM_DESTROY:
        delete reinterpret_cast<WindowState*>(SetWindowLongPtrW(window, GWLP_USERDATA, 0));
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

struct Guard::Native {
    HANDLE m_mutex = nullptr;  // held with ownership from start-up to the exit step
    HWND m_window = nullptr;   // the hand-over window, main thread's
};

Guard::Guard(SecondInstanceCallback callback) : m_callback(std::move(callback)) {}

Guard::~Guard() { stop(); }

bool Guard::has_endpoint() const { return m_native && m_native->m_window != nullptr; }

Role Guard::start(const AppHandle& app, const std::vector<std::string>& args, const std::optional<std::string>& cwd) {
    if (role() != Role::Unchecked)
        return role();
    m_native = std::make_unique<Native>();
    Native& n = *m_native;
    const std::string& identifier = app->config().identifier;
    // Names reach the system as UTF-16 ending in a NUL (c_str()).
    const std::wstring mutex_name = plat::win32::to_wide(identifier + std::string(lock_suffix));
    const std::wstring class_name = plat::win32::to_wide(identifier + std::string(endpoint_suffix));
    const std::wstring title = plat::win32::to_wide(identifier + std::string(window_title_suffix));

    HANDLE mutex = CreateMutexW(nullptr, TRUE, mutex_name.c_str());
    DWORD created = GetLastError();
    if (!mutex) {
        // Unguarded but usable: run as a full copy.
        report("cannot create the mutex: " + system_text(created));
        m_role = Role::Ordinary;
        return role();
    }

    if (created != ERROR_ALREADY_EXISTS) {
        n.m_mutex = mutex;
        m_role = Role::First;
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &single_instance_window_proc;
        window_class.hInstance = instance;
        window_class.lpszClassName = class_name.c_str();
        if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            // Still the first copy; later launches will run as ordinary copies.
            report("cannot register the hand-over window class: " + system_text(GetLastError()));
            return role();
        }
        auto* state = new WindowState{app, m_callback};
        HWND window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT,
                                      class_name.c_str(), title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, instance,
                                      state);
        if (!window) {
            // WM_DESTROY never came, so the state is still ours.
            DWORD error = GetLastError();
            delete state;
            report("cannot create the hand-over window: " + system_text(error));
            return role();
        }
        SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG_PTR>(WS_POPUP | WS_VISIBLE));
        n.m_window = window;
        return role();
    }

    // Another copy holds the mutex. This handle would keep the mutex alive
    // after that copy ends, so it is not kept.
    CloseHandle(mutex);
    HWND target = FindWindowW(class_name.c_str(), title.c_str());
    if (!target) {
        // The holder has no hand-over window (yet): run as a full copy.
        m_role = Role::Ordinary;
        return role();
    }
    SecondInstanceMessage message = build_second_instance_message(cwd, args);
    COPYDATASTRUCT data{};
    data.dwData = message.tag;
    data.cbData = static_cast<DWORD>(message.text.size());
    data.lpData = message.text.data();
    // Returns once the running copy's window procedure has handled it;
    // whatever it answers, this copy is done.
    SendMessageW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    m_role = Role::HandedOver;
    return role();
}

void Guard::stop() {
    if (!m_native)
        return;
    Native& n = *m_native;
    if (n.m_mutex) {
        ReleaseMutex(n.m_mutex);
        CloseHandle(n.m_mutex);
        n.m_mutex = nullptr;
    }
    if (n.m_window) {
        // Gone already when something closed it (WM_CLOSE reaches the default
        // procedure, which destroys the window).
        if (IsWindow(n.m_window))
            DestroyWindow(n.m_window);
        n.m_window = nullptr;
    }
}

}  // namespace tressal::single_instance::detail
