/*
 * Implements Windows single-instance hand-over. NamedMutex reports whether this process created a
 * named mutex first. CopyDataWindow creates a zero-sized window whose procedure passes each
 * WM_COPYDATA tag and payload to a stored Receiver. Another process finds that window by class and
 * title through send() and delivers its bytes synchronously. The WindowState holding the receiver
 * is allocated in create(), attached at WM_CREATE and deleted at WM_DESTROY, so it lives exactly
 * as long as the window.
 */
#include <plat/instance_window.hpp>
#include <plat/os.hpp>

#include "win32/wide.hpp"

#include <windows.h>

#include <string>
#include <utility>

namespace plat {

namespace {

Error system_error(const char* what, DWORD error) {
    return make_error(std::string(what) + ": " + os_error_text(static_cast<int>(error)));
}

// What the window carries from WM_CREATE to WM_DESTROY.
struct WindowState {
    CopyDataWindow::Receiver receiver;
};

LRESULT CALLBACK copy_data_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE: {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        // lpCreateParams is the WindowState passed as the last argument of CreateWindowExW;
        // storing it in GWLP_USERDATA makes it reachable by later messages.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return 0;
    }
    case WM_COPYDATA: {
        auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
        auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        // Returning 1 reports the message as handled even when nothing is delivered.
        if (!data || !state)
            return 1;
        // Only the cbData bytes the system copied for us: a sender that left
        // the NUL out must not make the reader run into foreign memory.
        std::string_view bytes;
        if (data->lpData && data->cbData > 0)
            bytes = std::string_view(static_cast<const char*>(data->lpData), data->cbData);
        if (state->receiver)
            state->receiver(data->dwData, bytes);
        return 1;
    }
    case WM_DESTROY:
        // SetWindowLongPtrW returns the previous value, so the state is detached and freed in one
        // step. Any later WM_COPYDATA finds null and delivers nothing.
        delete reinterpret_cast<WindowState*>(SetWindowLongPtrW(window, GWLP_USERDATA, 0));
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        release();
        m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
}

NamedMutex::~NamedMutex() { release(); }

Result<std::optional<NamedMutex>> NamedMutex::create_owned(std::string_view name) {
    const std::wstring wide = win32::to_wide(name);
    // GetLastError is read immediately because it also signals, on success, that the mutex already
    // existed.
    HANDLE handle = CreateMutexW(nullptr, TRUE, wide.c_str());
    const DWORD error = GetLastError();
    if (!handle)
        return system_error("cannot create the mutex", error);
    // The name existed already, so another process got there first. The handle is closed and an
    // empty optional reports this.
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(handle);
        return std::optional<NamedMutex>();
    }
    NamedMutex mutex;
    mutex.m_handle = handle;
    return std::optional<NamedMutex>(std::move(mutex));
}

void NamedMutex::release() {
    if (!m_handle)
        return;
    // Gives up the ownership requested at creation before the handle is closed.
    ReleaseMutex(m_handle);
    CloseHandle(m_handle);
    m_handle = nullptr;
}

CopyDataWindow::CopyDataWindow(CopyDataWindow&& other) noexcept : m_window(std::exchange(other.m_window, nullptr)) {}

CopyDataWindow& CopyDataWindow::operator=(CopyDataWindow&& other) noexcept {
    if (this != &other) {
        close();
        m_window = std::exchange(other.m_window, nullptr);
    }
    return *this;
}

CopyDataWindow::~CopyDataWindow() { close(); }

Result<CopyDataWindow> CopyDataWindow::create(std::string_view class_name, std::string_view title,
                                              Receiver receiver) {
    const std::wstring wide_class = win32::to_wide(class_name);
    const std::wstring wide_title = win32::to_wide(title);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &copy_data_window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = wide_class.c_str();
    // A class already registered by an earlier create() in this process is reused.
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return system_error("cannot register the hand-over window class", GetLastError());
    // Once the window exists, the state belongs to it and WM_DESTROY frees it.
    auto* state = new WindowState{std::move(receiver)};
    HWND window = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT,
                                  wide_class.c_str(), wide_title.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, instance,
                                  state);
    if (!window) {
        // WM_DESTROY never came, so the state is still ours.
        const DWORD error = GetLastError();
        delete state;
        return system_error("cannot create the hand-over window", error);
    }
    // Replaces the style with a visible popup; the window keeps its zero size.
    SetWindowLongPtrW(window, GWL_STYLE, static_cast<LONG_PTR>(WS_POPUP | WS_VISIBLE));
    CopyDataWindow created;
    created.m_window = window;
    return created;
}

void CopyDataWindow::close() {
    if (!m_window)
        return;
    HWND window = static_cast<HWND>(m_window);
    // Cleared first so repeated close() calls do nothing.
    m_window = nullptr;
    // IsWindow skips a window that has already been destroyed.
    if (IsWindow(window))
        DestroyWindow(window);
}

bool CopyDataWindow::send(std::string_view class_name, std::string_view title, std::uintptr_t tag,
                          std::string_view bytes) {
    HWND target = FindWindowW(win32::to_wide(class_name).c_str(), win32::to_wide(title).c_str());
    if (!target)
        return false;
    // SendMessageW returns only after the receiver is done, so this local copy stays valid for the
    // whole transfer.
    std::string copy(bytes);
    COPYDATASTRUCT data{};
    data.dwData = tag;
    data.cbData = static_cast<DWORD>(copy.size());
    data.lpData = copy.data();
    SendMessageW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    // True only means a target window was found; nothing from the receiver comes back.
    return true;
}

}  // namespace plat
