#include "core/json_reader.hpp"

#include <plat/utf8.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace tressal {

namespace {

constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

// Nonzero when some byte of `word` is below `limit` (at most 0x80).
constexpr std::uint64_t any_below(std::uint64_t word, std::uint64_t limit) {
    return (word - ones * limit) & ~word & highs;
}

constexpr std::uint64_t any_equal(std::uint64_t word, std::uint64_t byte) { return any_below(word ^ (ones * byte), 1); }

// True when all eight bytes are ASCII that a string holds as they are: no
// quote, no backslash, no control character.
bool plain_word(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return !((word & highs) | any_below(word, 0x20) | any_equal(word, '"') | any_equal(word, '\\'));
}

bool plain_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Reader {
public:
    Reader(std::string_view text, std::size_t max_depth)
        : m_at(text.data()), m_end(text.data() + text.size()), m_max_depth(max_depth) {}

    std::optional<Json> read();
    bool too_deep() const { return m_too_deep; }

private:
    void skip_blanks() {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }
    bool take(char c) {
        if (m_at == m_end || *m_at != c)
            return false;
        ++m_at;
        return true;
    }
    bool read_scalar(Json& out);
    bool read_member_name(Json* object, Json*& slot);
    bool read_string(std::string& out);
    bool read_escape(const char* end, std::string& out);
    int read_unit(const char* end);
    bool read_number(Json& out);
    bool read_word(std::string_view word);

    const char* m_at;
    const char* m_end;
    std::size_t m_max_depth;
    bool m_too_deep = false;
};

std::optional<Json> Reader::read() {
    if (m_end - m_at >= 3 && std::memcmp(m_at, "\xEF\xBB\xBF", 3) == 0)
        m_at += 3;
    Json root;
    // The containers still open, innermost last. Each points into its parent,
    // which gains no element while a child is open, so the pointers hold.
    std::vector<Json*> open;
    // Containers beyond the depth limit are read but not built: only their
    // kinds ('[' or '{') are kept, and their contents go to `discard`.
    std::string deep;
    Json discard;
    Json* slot = &root;
    for (;;) {
        skip_blanks();
        if (m_at == m_end)
            return std::nullopt;
        bool filled = true;
        const char c = *m_at;
        if ((c == '{' || c == '[') && (!deep.empty() || open.size() >= m_max_depth)) {
            ++m_at;
            if (deep.empty()) {
                *slot = nullptr;
                m_too_deep = true;
            }
            deep.push_back(c);
            skip_blanks();
            if (take(c == '{' ? '}' : ']')) {
                deep.pop_back();
            } else {
                if (c == '{' && !read_member_name(nullptr, slot))
                    return std::nullopt;
                slot = &discard;
                filled = false;
            }
        } else if (c == '{') {
            ++m_at;
            *slot = Json::object();
            skip_blanks();
            if (!take('}')) {
                open.push_back(slot);
                if (!read_member_name(slot, slot))
                    return std::nullopt;
                filled = false;
            }
        } else if (c == '[') {
            ++m_at;
            *slot = Json::array();
            skip_blanks();
            if (!take(']')) {
                open.push_back(slot);
                slot = &slot->get_ref<Json::array_t&>().emplace_back();
                filled = false;
            }
        } else if (!read_scalar(*slot)) {
            return std::nullopt;
        }
        // A value is complete: close what ends here, then find the next slot.
        while (filled) {
            if (deep.empty() && open.empty()) {
                skip_blanks();
                if (m_at != m_end)
                    return std::nullopt;
                return root;
            }
            const bool is_array = deep.empty() ? open.back()->is_array() : deep.back() == '[';
            skip_blanks();
            if (m_at == m_end)
                return std::nullopt;
            const char next = *m_at++;
            if (next == ',') {
                skip_blanks();
                if (!deep.empty()) {
                    if (!is_array && !read_member_name(nullptr, slot))
                        return std::nullopt;
                    slot = &discard;
                } else if (is_array) {
                    slot = &open.back()->get_ref<Json::array_t&>().emplace_back();
                } else if (!read_member_name(open.back(), slot)) {
                    return std::nullopt;
                }
                filled = false;
            } else if (next == (is_array ? ']' : '}')) {
                if (!deep.empty())
                    deep.pop_back();
                else
                    open.pop_back();
            } else {
                return std::nullopt;
            }
        }
    }
}

bool Reader::read_scalar(Json& out) {
    switch (*m_at) {
    case '"':
        // Read straight into the value's own string: a long one is never copied.
        out = Json(Json::value_t::string);
        return read_string(out.get_ref<std::string&>());
    case 't':
        out = true;
        return read_word("true");
    case 'f':
        out = false;
        return read_word("false");
    case 'n':
        out = nullptr;
        return read_word("null");
    default:
        return read_number(out);
    }
}

// The name and colon of one member; `slot` becomes the member's value in
// `object`, which a later member of the same name replaces. Without an object
// the name is only checked.
bool Reader::read_member_name(Json* object, Json*& slot) {
    if (m_at == m_end || *m_at != '"')
        return false;
    std::string name;
    if (!read_string(name))
        return false;
    skip_blanks();
    if (!take(':'))
        return false;
    if (object) {
        Json& value = object->get_ref<Json::object_t&>()[std::move(name)];
        value = nullptr;
        slot = &value;
    }
    return true;
}

bool Reader::read_word(std::string_view word) {
    if (static_cast<size_t>(m_end - m_at) < word.size() || std::memcmp(m_at, word.data(), word.size()) != 0)
        return false;
    m_at += word.size();
    return true;
}

bool Reader::read_string(std::string& out) {
    const char* begin = ++m_at;
    // The closing quote is the first one after an even run of backslashes;
    // an escape never holds a quote or a backslash past its first two bytes.
    const char* end = begin;
    for (;;) {
        end = static_cast<const char*>(std::memchr(end, '"', static_cast<size_t>(m_end - end)));
        if (!end)
            return false;
        const char* back = end;
        while (back != begin && back[-1] == '\\')
            --back;
        if ((end - back) % 2 == 0)
            break;
        ++end;
    }
    // No escape makes its text longer.
    out.reserve(static_cast<size_t>(end - begin));
    while (m_at != end) {
        const char* run = m_at;
        while (end - m_at >= 8 && plain_word(m_at))
            m_at += 8;
        while (m_at != end && plain_byte(*m_at))
            ++m_at;
        out.append(run, static_cast<size_t>(m_at - run));
        if (m_at == end)
            break;
        const auto b = static_cast<unsigned char>(*m_at);
        if (b == '\\') {
            if (!read_escape(end, out))
                return false;
        } else if (b < 0x20) {
            return false;
        } else {
            char32_t cp = 0;
            size_t bad = 0;
            const size_t n = plat::decode_utf8(std::string_view(m_at, static_cast<size_t>(end - m_at)), &cp, &bad);
            if (n == 0)
                return false;
            out.append(m_at, n);
            m_at += n;
        }
    }
    m_at = end + 1;
    return true;
}

// The UTF-16 unit of the "\uXXXX" at m_at, before `end`; -1 when there is none.
int Reader::read_unit(const char* end) {
    if (end - m_at < 6 || m_at[0] != '\\' || m_at[1] != 'u')
        return -1;
    int unit = 0;
    for (int i = 2; i < 6; ++i) {
        const int digit = hex_value(m_at[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool Reader::read_escape(const char* end, std::string& out) {
    if (end - m_at < 2)
        return false;
    char plain = 0;
    switch (m_at[1]) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return false;
    }
    if (plain) {
        out.push_back(plain);
        m_at += 2;
        return true;
    }
    const int unit = read_unit(end);
    if (unit < 0)
        return false;
    m_at += 6;
    if (unit < 0xD800 || unit > 0xDFFF) {
        plat::append_utf8(out, static_cast<char32_t>(unit));
        return true;
    }
    if (unit <= 0xDBFF) {
        const int low = read_unit(end);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            m_at += 6;
            plat::append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<char32_t>(low) - 0xDC00));
            return true;
        }
    }
    plat::append_utf8(out, 0xFFFD);
    return true;
}

bool Reader::read_number(Json& out) {
    const char* begin = m_at;
    take('-');
    if (m_at == m_end || !is_digit(*m_at))
        return false;
    if (*m_at == '0') {
        ++m_at;
    } else {
        while (m_at != m_end && is_digit(*m_at))
            ++m_at;
    }
    bool whole = true;
    if (take('.')) {
        whole = false;
        if (m_at == m_end || !is_digit(*m_at))
            return false;
        while (m_at != m_end && is_digit(*m_at))
            ++m_at;
    }
    if (m_at != m_end && (*m_at == 'e' || *m_at == 'E')) {
        whole = false;
        ++m_at;
        if (!take('+'))
            take('-');
        if (m_at == m_end || !is_digit(*m_at))
            return false;
        while (m_at != m_end && is_digit(*m_at))
            ++m_at;
    }
    // Whole numbers are signed when negative and unsigned otherwise; those
    // out of 64-bit range become floating point.
    if (whole) {
        if (*begin == '-') {
            std::int64_t value = 0;
            auto [end, ec] = std::from_chars(begin, m_at, value);
            if (ec == std::errc() && end == m_at) {
                out = value;
                return true;
            }
        } else {
            std::uint64_t value = 0;
            auto [end, ec] = std::from_chars(begin, m_at, value);
            if (ec == std::errc() && end == m_at) {
                out = value;
                return true;
            }
        }
    }
    double value = 0;
    auto [end, ec] = std::from_chars(begin, m_at, value);
    if (ec == std::errc() && end == m_at) {
        out = value;
        return true;
    }
    // Out of double range: rare enough to leave to the library, which
    // refuses overflow and reads underflow as it always has.
    Json number = Json::parse(std::string_view(begin, static_cast<size_t>(m_at - begin)), nullptr, false);
    if (number.is_discarded())
        return false;
    out = std::move(number);
    return true;
}

}  // namespace

std::optional<Json> read_json(std::string_view text, std::size_t max_depth, bool* too_deep) {
    Reader reader(text, max_depth);
    auto value = reader.read();
    if (too_deep)
        *too_deep = value && reader.too_deep();
    return value;
}

}  // namespace tressal
