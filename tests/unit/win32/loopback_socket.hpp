// TCP sockets on 127.0.0.1 for the test servers: the Winsock form.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstdint>

namespace fenwo_test::sock {

using Handle = std::intptr_t;
constexpr Handle NONE = -1;

inline void start_winsock() {
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

inline SOCKET raw(Handle handle) { return static_cast<SOCKET>(handle); }

// A listening socket on 127.0.0.1 with a free port, or NONE.
inline Handle listen_loopback(std::uint16_t& port) {
    start_winsock();
    SOCKET fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd == INVALID_SOCKET)
        return NONE;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(fd);
        return NONE;
    }
    port = ntohs(address.sin_port);
    return static_cast<Handle>(fd);
}

// The next connection, or NONE once the listener was interrupted.
inline Handle accept_one(Handle listener) {
    for (;;) {
        SOCKET fd = ::accept(raw(listener), nullptr, nullptr);
        if (fd != INVALID_SOCKET)
            return static_cast<Handle>(fd);
        if (WSAGetLastError() != WSAECONNRESET)
            return NONE;
    }
}

// Winsock wakes a blocked accept only when the listener is closed.
inline void interrupt_accept(Handle listener) { ::closesocket(raw(listener)); }
inline void close_listener(Handle) {}

// Bytes sent (> 0), or <= 0 once the peer has gone.
inline long send_some(Handle fd, const char* data, std::size_t size) {
    int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
    return ::send(raw(fd), data, chunk, 0);
}

// Bytes received (> 0), 0 at the end, < 0 on failure.
inline long recv_some(Handle fd, char* data, std::size_t size) {
    int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
    return ::recv(raw(fd), data, chunk, 0);
}

inline void shutdown_write(Handle fd) { ::shutdown(raw(fd), SD_SEND); }
inline void close(Handle fd) { ::closesocket(raw(fd)); }

}  // namespace fenwo_test::sock
