/*
 * TCP listening sockets on POSIX. bind_tcp_listener parses the address, creates a close-on-exec
 * stream socket, binds it and starts listening, then hands the descriptor to a TcpListener that
 * owns it. local_port asks the system which port the socket ended up on, and close releases the
 * descriptor once.
 */
#include <plat/net.hpp>
#include <plat/os.hpp>

#include "socket_address.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {

void TcpListener::close() {
    // Resetting to k_no_socket means a second close, or the destructor after a close, does
    // nothing.
    if (m_socket != k_no_socket) {
        ::close(static_cast<int>(m_socket));
        m_socket = k_no_socket;
    }
}

Result<std::uint16_t> TcpListener::local_port() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // getsockname reports the port actually bound, which is the system's choice when the address
    // asked for port 0.
    if (getsockname(static_cast<int>(m_socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return os_error(errno);
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return os_error(EAFNOSUPPORT);
}

Result<TcpListener> bind_tcp_listener(std::string_view address, int backlog) {
    const net_detail::SocketAddress addr = PLAT_TRY(net_detail::parse_socket_address(address));
    // SOCK_CLOEXEC stops a child started later from inheriting the socket and keeping the port
    // busy.
    const int fd = socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return os_error(errno);
    TcpListener listener(fd);  // closes the socket on every error path below
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), static_cast<socklen_t>(addr.length)) != 0)
        return os_error(errno);
    if (listen(fd, backlog) != 0)
        return os_error(errno);
    return listener;
}

}  // namespace plat
