// A JSON reader for page messages, which may carry arguments of many
// megabytes: one pass over the contiguous text, string runs checked a word at
// a time and copied whole into a string reserved once, no per-byte growth.
#pragma once

#include <tressal/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace tressal {

// Reads `text` as one JSON value; nullopt when it is not JSON. Accepts what
// Json::parse accepts (a leading UTF-8 byte-order mark and blanks around the
// value, no comments, no trailing text, well-formed UTF-8, duplicate keys keep
// the last value, numbers typed as Json::parse types them), with two
// differences:
// - an escaped lone surrogate, which a page's JSON writer produces for a lone
//   surrogate in a string, reads as U+FFFD, the way the page's own UTF-8
//   encoder writes it;
// - a raw NUL after the value is refused as any other trailing text (RFC 8259
//   allows only blanks there), where Json::parse stops reading at it.
// Containers nested deeper than `max_depth` levels (the outermost is level 1)
// are read to the end and checked, but each becomes null in the result, and
// `*too_deep` (when given) is set: no later walk of the value, all of which
// recurse, can meet them. Reading itself keeps no call stack for nesting.
// Any thread.
std::optional<Json> read_json(std::string_view text, std::size_t max_depth, bool* too_deep = nullptr);

}  // namespace tressal
