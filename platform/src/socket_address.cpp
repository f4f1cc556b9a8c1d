/*
 * Parses a literal socket address into a sockaddr_storage, with its length and family, for the
 * system's socket calls. The last colon splits host from port, so an IPv6 literal's own colons
 * stay in the host. Square brackets choose IPv6, anything else is read as IPv4, and inet_pton
 * takes only numeric forms.
 */
#include "socket_address.hpp"

#include <charconv>
#include <string>
#include <system_error>

namespace plat::net_detail {

namespace {

Error syntax_error() { return Error{"invalid socket address syntax"}; }

}  // namespace

Result<SocketAddress> parse_socket_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return syntax_error();
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit, so the end check refuses "80x". An empty port and
    // values above 65535 are refused before the cast to 16 bits.
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
        return syntax_error();

    SocketAddress out;
    // An unbracketed "::1:80" splits into host "::1" and port 80, then fails inet_pton as IPv4.
    const bool ipv6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    // inet_pton checks the host: a numeric literal, nothing looked up.
    const std::string host_text(ipv6 ? host.substr(1, host.size() - 2) : host);
    if (ipv6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
        if (inet_pton(AF_INET6, host_text.c_str(), &v6->sin6_addr) != 1)
            return syntax_error();
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        out.length = sizeof(sockaddr_in6);
        out.family = AF_INET6;
        return out;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (inet_pton(AF_INET, host_text.c_str(), &v4->sin_addr) != 1)
        return syntax_error();
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in);
    out.family = AF_INET;
    return out;
}

}  // namespace plat::net_detail
