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
    if (m_socket != k_no_socket) {
        ::close(static_cast<int>(m_socket));
        m_socket = k_no_socket;
    }
}

Result<std::uint16_t> TcpListener::local_port() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(static_cast<int>(m_socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return os_error(errno);
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return os_error(EAFNOSUPPORT);
}

namespace {

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_INET;
};

// Literal addresses only: "a.b.c.d:port" or "[v6]:port".
Result<SocketAddress> parse_socket_address(std::string_view text) {
    const net_detail::LiteralAddress literal = PLAT_TRY(net_detail::split_socket_address(text));
    SocketAddress out;
    if (literal.ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        if (inet_pton(AF_INET6, literal.host.c_str(), &v6->sin6_addr) != 1)
            return net_detail::socket_address_syntax_error();
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(literal.port);
        out.length = sizeof(sockaddr_in6);
        out.family = AF_INET6;
        return out;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (inet_pton(AF_INET, literal.host.c_str(), &v4->sin_addr) != 1)
        return net_detail::socket_address_syntax_error();
    v4->sin_family = AF_INET;
    v4->sin_port = htons(literal.port);
    out.length = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
}

}  // namespace

Result<TcpListener> bind_tcp_listener(std::string_view address, int backlog) {
    const SocketAddress addr = PLAT_TRY(parse_socket_address(address));
    const int fd = socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return os_error(errno);
    TcpListener listener(fd);  // closes the socket on every error path below
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0)
        return os_error(errno);
    if (listen(fd, backlog) != 0)
        return os_error(errno);
    return listener;
}

}  // namespace plat
