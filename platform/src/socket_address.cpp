#include "socket_address.hpp"

#include <charconv>
#include <system_error>

namespace plat::net_detail {

Error socket_address_syntax_error() { return Error{"invalid socket address syntax"}; }

Result<LiteralAddress> split_socket_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return socket_address_syntax_error();
    const std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
        return socket_address_syntax_error();

    LiteralAddress out;
    out.port = static_cast<std::uint16_t>(port);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        out.host = std::string(host.substr(1, host.size() - 2));
        out.ipv6 = true;
    } else {
        out.host = std::string(host);
    }
    return out;
}

}  // namespace plat::net_detail
