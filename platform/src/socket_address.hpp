// The text side of a literal socket address, shared by the Winsock and BSD
// socket forms: each turns the result into its own sockaddr.
#pragma once

#include <plat/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace plat::net_detail {

struct LiteralAddress {
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    bool ipv6 = false;
};

// The error every malformed address gives, including a host that is not a
// numeric literal.
Error socket_address_syntax_error();

// Splits "a.b.c.d:port" or "[v6]:port"; the host is checked by inet_pton later.
Result<LiteralAddress> split_socket_address(std::string_view text);

}  // namespace plat::net_detail
