// Loopback TCP sockets on Winsock.
#include <plat/net.hpp>
#include <plat/os.hpp>

#include "socket_address.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace plat {
namespace {

// Winsock 2.2 is started by the first socket of the process and stays up
// until the process ends.
int start_winsock() {
    static const int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result;
}

SOCKET as_socket(std::intptr_t value) { return static_cast<SOCKET>(value); }

}  // namespace

void TcpListener::close() {
    if (m_socket != k_no_socket) {
        closesocket(as_socket(m_socket));
        m_socket = k_no_socket;
    }
}

Result<std::uint16_t> TcpListener::local_port() const {
    sockaddr_storage addr{};
    int len = sizeof addr;
    if (getsockname(as_socket(m_socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return os_error(WSAGetLastError());
    if (addr.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    if (addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    return os_error(WSAEAFNOSUPPORT);
}

Result<TcpListener> bind_tcp_listener(std::string_view address, int backlog) {
    const net_detail::SocketAddress addr = PLAT_TRY(net_detail::parse_socket_address(address));
    if (int rc = start_winsock(); rc != 0)
        return os_error(rc);
    // Not inherited: a child started meanwhile must not keep the port busy.
    const SOCKET s = WSASocketW(addr.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return os_error(WSAGetLastError());
    TcpListener listener(static_cast<std::intptr_t>(s));  // closes the socket on every error path below
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0)
        return os_error(WSAGetLastError());
    if (listen(s, backlog) != 0)
        return os_error(WSAGetLastError());
    return listener;
}

}  // namespace plat
