// A JSON reader for page messages, which may carry arguments of many
// megabytes: one pass over the contiguous text, string runs checked a word at
// a time and copied whole into a string reserved once, no per-byte growth.
#pragma once

#include <tressal/json.hpp>

#include <optional>
#include <string_view>

namespace tressal {

// Reads `text` as one JSON value; nullopt when it is not JSON. Accepts
// exactly what Json::parse accepts (a leading UTF-8 byte-order mark and
// blanks around the value, no comments, no trailing text, well-formed UTF-8,
// duplicate keys keep the last value, numbers typed as Json::parse types
// them), except that an escaped lone surrogate, which a page's JSON writer
// produces for a lone surrogate in a string, reads as U+FFFD, the way the
// page's own UTF-8 encoder writes it. Nesting is limited only by memory.
// Any thread.
std::optional<Json> read_json(std::string_view text);

}  // namespace tressal
