// Literal socket addresses, shared by the Winsock and BSD socket forms.
#pragma once

#include <plat/result.hpp>

#include "socket_headers.hpp"

#include <string_view>

namespace plat::net_detail {

struct SocketAddress {
    sockaddr_storage storage{};
    int length = 0;
    int family = AF_INET;
};

// Literal addresses only: "a.b.c.d:port" or "[v6]:port"; no name lookup.
// Anything else, a host that is not a numeric literal included, gives
// "invalid socket address syntax".
Result<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace plat::net_detail
