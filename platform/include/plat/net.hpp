// Loopback TCP sockets.
#pragma once

#include <plat/result.hpp>

#include <cstdint>
#include <string_view>

namespace plat {

// A listening TCP socket, closed when destroyed. Not inherited by child
// processes. Move-only; one owner, any thread.
class TcpListener {
public:
    TcpListener() = default;
    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    // The port the socket is bound to, or the system's error.
    Result<std::uint16_t> local_port() const;
    // Closes the socket now; safe to call twice.
    void close();
    bool is_open() const { return m_socket != k_no_socket; }

private:
    friend Result<TcpListener> bind_tcp_listener(std::string_view, int);
    // The system's socket: a descriptor on POSIX, a SOCKET on Windows. Both
    // fit here, and both systems' "no socket" value reads as -1.
    static constexpr std::intptr_t k_no_socket = -1;
    explicit TcpListener(std::intptr_t socket) : m_socket(socket) {}
    std::intptr_t m_socket = k_no_socket;
};

// Parses `address` ("a.b.c.d:port" or "[v6]:port"; no name lookup), creates a
// TCP socket, binds it (no address-reuse option) and listens with `backlog`.
// On error every socket made is closed and the system's text is returned.
Result<TcpListener> bind_tcp_listener(std::string_view address, int backlog = 128);

}  // namespace plat
