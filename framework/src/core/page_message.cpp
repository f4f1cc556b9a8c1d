/*
 * Parses a page message into two header lines and a JSON call object. The call object needs a
 * command, distinct nonzero 32-bit callback and error ids, and either a JSON payload or base64
 * bytes. The full parse is then cross-checked against a cheap scan of the object's leading
 * members, and any disagreement rejects the call. Replies go back as the chosen id, a space and
 * the reply's JSON.
 */
#include "core/page_message.hpp"

#include "core/gate.hpp"
#include "core/json_reader.hpp"

#include <limits>

namespace tressal {

namespace {

// Only unsigned integers from 1 up to 2^32-1 qualify. Zero, negatives (read as signed), floats
// like 5.0 and larger values are all rejected.
std::optional<std::uint32_t> read_id(const Json& value) {
    if (!value.is_number_unsigned())
        return std::nullopt;
    auto id = value.get<std::uint64_t>();
    if (id == 0 || id > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

// The standard alphabet only; URL-safe '-' and '_' and any other byte give -1.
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

}  // namespace

// Input must be whole 4-character groups, and '=' may appear only as one or two trailing pads. So
// "TWE=" yields two bytes, the empty string yields no bytes, and "A===" fails, because its second
// character is a pad outside the last two.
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
            // Pad positions add zero bits, so the group is still shifted fully and its high bytes
            // stay aligned.
            if (last && j >= 4 - padding) {
                if (c != '=')
                    return std::nullopt;
            } else if ((value = sextet(c)) < 0) {
                return std::nullopt;
            }
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        // Each group holds 24 bits; one pad keeps two bytes and two pads keep one.
        const size_t keep = last ? 3 - padding : 3;
        for (size_t k = 0; k < keep; ++k)
            out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
    }
    return out;
}

std::optional<PageCallFields> parse_page_call(std::string_view text) {
    bool too_deep = false;
    // The call object itself is the first level.
    auto read = read_json(text, max_argument_depth + 1, &too_deep);
    if (!read || !read->is_object())
        return std::nullopt;
    Json& call = *read;
    PageCallFields fields;
    bool has_command = false, has_payload = false, has_bytes = false;
    // Keys are unique here because the reader keeps a repeated key's last value. Any unknown key,
    // or a known key of the wrong type, rejects the whole call.
    for (auto& [key, value] : call.items()) {
        if (key == "cmd" && value.is_string()) {
            fields.command = std::move(value.get_ref<std::string&>());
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
    // Both ids are required, must differ and must be nonzero; payload and bytes are mutually
    // exclusive.
    if (!has_command || !fields.callback || !fields.error || fields.callback == fields.error ||
        (has_payload && has_bytes))
        return std::nullopt;
    // A long call is judged from its head before the rest is read, so a call
    // whose later members name another command or other ids than its head
    // says two things; the page's own script never repeats a member.
    if (auto head = read_page_call_head(text);
        head && (head->command != fields.command || head->callback != fields.callback || head->error != fields.error))
        return std::nullopt;
    // A call without arguments gets an empty object, so key lookups report a missing key rather
    // than a type error.
    if (!has_payload && !has_bytes)
        fields.payload = Json::object();
    // Too-deep arguments are dropped wholesale and flagged, so the caller can refuse the call
    // without walking the nested value.
    if (too_deep) {
        fields.too_deep = true;
        fields.payload = Json::object();
    }
    return fields;
}

// Scans only until cmd, callback and error have each appeared once, in any order. Any other member
// before them, or a repeat among them, fails. Names and the command are unescaped by handing each
// quoted span to read_json with depth 1.
std::optional<PageCallHead> read_page_call_head(std::string_view text) {
    size_t at = 0;
    auto skip_blanks = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
            ++at;
    };
    auto take = [&](char c) {
        skip_blanks();
        if (at == text.size() || text[at] != c)
            return false;
        ++at;
        return true;
    };
    // The end of the JSON string that starts at `at`, past its closing quote.
    auto string_end = [&]() -> size_t {
        // A backslash skips the next byte, so an escaped quote never ends the string.
        for (size_t i = at + 1; i < text.size(); ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == '"')
                return i + 1;
        }
        return std::string_view::npos;
    };
    if (text.starts_with("\xEF\xBB\xBF"))
        at = 3;
    if (!take('{'))
        return std::nullopt;
    PageCallHead head;
    bool command = false, callback = false, error = false;
    while (!(command && callback && error)) {
        const bool first = !(command || callback || error);
        if (!first && !take(','))
            return std::nullopt;
        skip_blanks();
        size_t end = string_end();
        if (end == std::string_view::npos)
            return std::nullopt;
        auto name = read_json(text.substr(at, end - at), 1);
        at = end;
        if (!name || !name->is_string() || !take(':'))
            return std::nullopt;
        skip_blanks();
        const std::string& key = name->get_ref<const std::string&>();
        if (key == "cmd" && !command && at < text.size() && text[at] == '"') {
            end = string_end();
            if (end == std::string_view::npos)
                return std::nullopt;
            auto value = read_json(text.substr(at, end - at), 1);
            if (!value)
                return std::nullopt;
            head.command = std::move(value->get_ref<std::string&>());
            command = true;
        } else if ((key == "callback" && !callback) || (key == "error" && !error)) {
            end = at;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                ++end;
            // A fraction or an exponent would make it no id.
            if (end == text.size() || std::string_view(",} \t\n\r").find(text[end]) == std::string_view::npos)
                return std::nullopt;
            auto value = read_json(text.substr(at, end - at), 1);
            auto id = value ? read_id(*value) : std::nullopt;
            if (!id)
                return std::nullopt;
            (key == "callback" ? head.callback : head.error) = *id;
            (key == "callback" ? callback : error) = true;
        } else {
            return std::nullopt;
        }
        at = end;
    }
    // Matches the full parse, which also refuses equal ids.
    if (head.callback == head.error)
        return std::nullopt;
    return head;
}

// Needs at least two newlines: "a\nb\n{...}" gives "a" and "b" as the first two fields, and the
// rest must be a valid call.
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

// The callback id on success, the error id otherwise. A failed reply "x" with ids 7 and 8 encodes
// as: 8 "x".
std::string encode_page_reply(std::uint32_t callback, std::uint32_t error, const CommandReply& reply) {
    std::string text = std::to_string(reply.ok ? callback : error);
    text.reserve(text.size() + 1 + reply.json.size());
    text.push_back(' ');
    text += reply.json;
    return text;
}

}  // namespace tressal
