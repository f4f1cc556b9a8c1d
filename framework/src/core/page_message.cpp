#include "core/page_message.hpp"

#include <limits>

namespace tressal {

namespace {

std::optional<std::uint32_t> read_id(const Json& value) {
    if (!value.is_number_unsigned())
        return std::nullopt;
    auto id = value.get<std::uint64_t>();
    if (id == 0 || id > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

int sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The UTF-16 unit of a "\uXXXX" escape at `at`, or -1.
int escaped_unit(std::string_view text, size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    int unit = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
        int digit = hex_digit(text[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// Page strings may hold lone surrogates, which the page's JSON writer escapes
// as they are and a strict reader refuses: make each one U+FFFD, as the
// page's own UTF-8 encoder would.
std::string mend_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.push_back(text[i]);
            continue;
        }
        int unit = escaped_unit(text, i);
        if (unit >= 0xd800 && unit <= 0xdfff) {
            int next = escaped_unit(text, i + 6);
            if (unit <= 0xdbff && next >= 0xdc00 && next <= 0xdfff) {
                out.append(text.substr(i, 12));
                i += 11;
            } else {
                out.append("\\ufffd");
                i += 5;
            }
            continue;
        }
        // Any other escape: keep it whole, so an escaped backslash is not
        // read as the start of another escape.
        out.append(text.substr(i, 2));
        ++i;
    }
    return out;
}

}  // namespace

std::optional<Bytes> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        std::uint32_t group = 0;
        for (size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            int value = 0;
            if (last && j >= 4 - padding) {
                if (c != '=')
                    return std::nullopt;
            } else if ((value = sextet(c)) < 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        const size_t keep = last ? 3 - padding : 3;
        for (size_t k = 0; k < keep; ++k)
            out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
    }
    return out;
}

std::optional<PageCallFields> parse_page_call(std::string_view text) {
    Json call = Json::parse(text, nullptr, false);
    if (call.is_discarded())
        call = Json::parse(mend_lone_surrogates(text), nullptr, false);
    if (call.is_discarded() || !call.is_object())
        return std::nullopt;
    PageCallFields fields;
    bool has_command = false, has_payload = false, has_bytes = false;
    for (auto& [key, value] : call.items()) {
        if (key == "cmd" && value.is_string()) {
            fields.command = value.get<std::string>();
            has_command = true;
        } else if (key == "callback" && read_id(value)) {
            fields.callback = *read_id(value);
        } else if (key == "error" && read_id(value)) {
            fields.error = *read_id(value);
        } else if (key == "payload") {
            fields.payload = std::move(value);
            has_payload = true;
        } else if (key == "bytes" && value.is_string()) {
            auto bytes = decode_base64(value.get_ref<const std::string&>());
            if (!bytes)
                return std::nullopt;
            fields.payload = std::move(*bytes);
            has_bytes = true;
        } else {
            return std::nullopt;
        }
    }
    if (!has_command || !fields.callback || !fields.error || fields.callback == fields.error ||
        (has_payload && has_bytes))
        return std::nullopt;
    if (!has_payload && !has_bytes)
        fields.payload = Json::object();
    return fields;
}

std::optional<PageMessage> parse_page_message(std::string_view text) {
    auto first = text.find('\n');
    if (first == std::string_view::npos)
        return std::nullopt;
    auto second = text.find('\n', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    auto call = parse_page_call(text.substr(second + 1));
    if (!call)
        return std::nullopt;
    return PageMessage{std::string(text.substr(0, first)), std::string(text.substr(first + 1, second - first - 1)),
                       std::move(*call)};
}

std::string encode_page_reply(std::uint32_t callback, std::uint32_t error, const CommandReply& reply) {
    std::string text = std::to_string(reply.ok ? callback : error);
    text.reserve(text.size() + 1 + reply.json.size());
    text.push_back(' ');
    text += reply.json;
    return text;
}

}  // namespace tressal
