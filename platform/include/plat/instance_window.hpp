// Windows-only single-instance objects: a named mutex of the user's session
// and a hidden top-level window that other processes find by its class and
// title and send WM_COPYDATA to. Names reach the system as UTF-16 ending in a
// NUL. (On POSIX the guard uses instance_lock.hpp instead.)
#pragma once

#include <plat/result.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace plat {

// A named mutex created by this process, held from its creation.
class NamedMutex {
public:
    NamedMutex() = default;
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    ~NamedMutex();

    // Creates `name` with a request for initial ownership. Nothing when it
    // existed already: that handle is closed at once, so this process never
    // keeps another's mutex alive. Any thread; that thread owns it.
    static Result<std::optional<NamedMutex>> create_owned(std::string_view name);

    bool held() const { return m_handle != nullptr; }
    // Releases and closes it. Idempotent; the creating thread.
    void release();

private:
    void* m_handle = nullptr;
};

// A hidden top-level window of the creating thread, served by that thread's
// message loop, that hands each WM_COPYDATA it receives to its receiver.
class CopyDataWindow {
public:
    // The message's dwData and its cbData bytes (empty when lpData is null).
    // Called on the window's thread while the message is handled; the sender
    // waits until it returns, and is answered 1.
    using Receiver = std::function<void(std::uintptr_t tag, std::string_view bytes)>;

    CopyDataWindow() = default;
    CopyDataWindow(CopyDataWindow&& other) noexcept;
    CopyDataWindow& operator=(CopyDataWindow&& other) noexcept;
    CopyDataWindow(const CopyDataWindow&) = delete;
    CopyDataWindow& operator=(const CopyDataWindow&) = delete;
    ~CopyDataWindow();

    // Registers the class `class_name` and creates the window titled `title`:
    // extended styles WS_EX_NOACTIVATE, WS_EX_LAYERED, WS_EX_TOOLWINDOW and
    // WS_EX_TRANSPARENT, position and size 0, then style WS_POPUP|WS_VISIBLE.
    // The receiver lives with the window until it is destroyed. Calling thread.
    static Result<CopyDataWindow> create(std::string_view class_name, std::string_view title, Receiver receiver);

    bool is_open() const { return m_window != nullptr; }
    // Destroys the window unless something destroyed it already (WM_CLOSE
    // reaches the default procedure). Idempotent; the window's thread.
    void close();

    // Sends WM_COPYDATA (wParam 0) to the top-level window with that class
    // and title and waits until its procedure has answered. False when there
    // is no such window. Any thread.
    static bool send(std::string_view class_name, std::string_view title, std::uintptr_t tag,
                     std::string_view bytes);

private:
    void* m_window = nullptr;
};

}  // namespace plat
