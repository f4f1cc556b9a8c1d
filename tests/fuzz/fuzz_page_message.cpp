// Target for what a frame's bridge hands the native side: no text makes the
// message, call or head readers crash, and where the head reader and the call
// reader both read a text, they read the same command and reply ids.
#include "core/page_message.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool holds, const char* what) {
    if (holds)
        return;
    std::fprintf(stderr, "fuzz_page_message: %s\n", what);
    std::abort();
}

void check_call(std::string_view text) {
    const auto head = tressal::read_page_call_head(text);
    const auto call = tressal::parse_page_call(text);
    if (!head || !call)
        return;
    check(head->command == call->command, "the head and the call name other commands");
    check(head->callback == call->callback, "the head and the call give other callback ids");
    check(head->error == call->error, "the head and the call give other error ids");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tressal::parse_page_message(text);
    (void)tressal::decode_base64(text);
    check_call(text);
    // The call as it stands in a bridge message: after the key and origin lines.
    const std::size_t first = text.find('\n');
    const std::size_t second = first == std::string_view::npos ? first : text.find('\n', first + 1);
    if (second != std::string_view::npos)
        check_call(text.substr(second + 1));
    return 0;
}
