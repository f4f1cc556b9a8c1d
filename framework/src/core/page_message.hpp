// The text form of page calls between the frame's bridge script and the
// native side, and of the replies. Toolkit-free so it can be tested without a display.
#pragma once

#include <tressal/ipc.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tressal {

// One call as the page-side script writes it: a JSON object with "cmd" (a
// string), "callback" and "error" (distinct 32-bit ids, not 0) and either
// "payload" (any JSON value; absent means an empty object) or "bytes" (the
// raw payload in base64). Nothing else may be in it.
struct PageCallFields {
    std::string command;
    Payload payload;
    std::uint32_t callback = 0;
    std::uint32_t error = 0;
    // The payload nested deeper than max_argument_depth: it was checked but
    // not kept, and the call must be refused.
    bool too_deep = false;
};

// Reads a call; nullopt when the text is not of that form. Any thread.
std::optional<PageCallFields> parse_page_call(std::string_view text);

// The start of a call as the page-side script writes it: "cmd", "callback"
// and "error" before anything else. Enough to know whether the gate will
// refuse the call before its arguments are read.
struct PageCallHead {
    std::string command;
    std::uint32_t callback = 0;
    std::uint32_t error = 0;
};

// Reads those three members from the start of `text` (the call, or a first
// part of it); nullopt when it does not begin with them. Any thread.
std::optional<PageCallHead> read_page_call_head(std::string_view text);

// One message from a frame's bridge: the key it holds, a line break, the
// frame's origin, a line break, then the call as above.
struct PageMessage {
    std::string key;
    std::string origin;
    PageCallFields call;
};

// Reads a bridge message; nullopt when it is not of that form. Any thread.
std::optional<PageMessage> parse_page_message(std::string_view text);

// The reply text the page-side script reads: the id the reply goes to
// (`callback` on success, `error` on failure), a blank, then the JSON text.
std::string encode_page_reply(std::uint32_t callback, std::uint32_t error, const CommandReply& reply);

// Standard base64 with padding; nullopt on any other character or length.
std::optional<Bytes> decode_base64(std::string_view text);

}  // namespace tressal
