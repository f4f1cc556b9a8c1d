// TCP sockets on 127.0.0.1 for the test servers: the POSIX form.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace fenwo_test::sock {

using Handle = std::intptr_t;
constexpr Handle NONE = -1;

// A listening socket on 127.0.0.1 with a free port, or NONE.
inline Handle listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return NONE;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return NONE;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// The next connection, or NONE once the listener was interrupted.
inline Handle accept_one(Handle listener) {
    for (;;) {
        int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno != EINTR && errno != ECONNABORTED)
            return NONE;
    }
}

// Makes a blocked accept_one return; close_listener then frees the socket.
inline void interrupt_accept(Handle listener) { ::shutdown(static_cast<int>(listener), SHUT_RDWR); }
inline void close_listener(Handle listener) { ::close(static_cast<int>(listener)); }

// Bytes sent (> 0), or <= 0 once the peer has gone.
inline long send_some(Handle fd, const char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::send(static_cast<int>(fd), data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

// Bytes received (> 0), 0 at the end, < 0 on failure.
inline long recv_some(Handle fd, char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(fd), data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

inline void shutdown_write(Handle fd) { ::shutdown(static_cast<int>(fd), SHUT_WR); }
inline void close(Handle fd) { ::close(static_cast<int>(fd)); }

}  // namespace fenwo_test::sock
