// Differential target for the page-call JSON reader: whatever the text, it
// accepts and refuses what the JSON library's own parser does, with the same
// values and number types, but for the two differences its header documents.
// With a small depth limit it gives the unlimited value with every container
// beyond the limit turned into null. Values may nest millions of levels deep,
// so nothing here walks them by recursion.
#include "core/json_reader.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using tressal::Json;

constexpr std::size_t unlimited = SIZE_MAX;
constexpr std::size_t small_limit = 4;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_json_reader: %s\n", what);
    std::abort();
}

void check(bool holds, const char* what) {
    if (!holds)
        fail(what);
}

bool same_scalar(const Json& a, const Json& b) {
    if (a.type() == Json::value_t::number_float) {
        // Bit for bit: -0.0 is not 0.0 here.
        const double x = a.get<double>();
        const double y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
}

struct Comparison {
    bool same = true;
    bool pruned = false;  // `expected` held a container deeper than the limit
};

// Whether `got` is `expected` with every container deeper than `limit` levels
// (the outermost is level 1) turned into null; the same value and the same
// types all the way down. Walked with a stack of its own.
Comparison compare(const Json& got, const Json& expected, std::size_t limit) {
    Comparison result;
    struct Pair {
        const Json* got;
        const Json* expected;
        std::size_t depth;
    };
    std::vector<Pair> todo{{&got, &expected, 1}};
    while (!todo.empty()) {
        const Pair pair = todo.back();
        todo.pop_back();
        const Json& a = *pair.got;
        const Json& b = *pair.expected;
        if (b.is_structured() && pair.depth > limit) {
            result.pruned = true;
            if (!a.is_null())
                result.same = false;
            continue;
        }
        if (a.type() != b.type() || a.size() != b.size()) {
            result.same = false;
            continue;
        }
        if (b.is_array()) {
            const auto& x = a.get_ref<const Json::array_t&>();
            const auto& y = b.get_ref<const Json::array_t&>();
            for (std::size_t i = 0; i < y.size(); ++i)
                todo.push_back({&x[i], &y[i], pair.depth + 1});
        } else if (b.is_object()) {
            const auto& x = a.get_ref<const Json::object_t&>();
            const auto& y = b.get_ref<const Json::object_t&>();
            for (auto it = x.begin(), jt = y.begin(); jt != y.end(); ++it, ++jt) {
                if (it->first != jt->first)
                    result.same = false;
                else
                    todo.push_back({&it->second, &jt->second, pair.depth + 1});
            }
        } else if (!same_scalar(a, b)) {
            result.same = false;
        }
    }
    return result;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The "\uXXXX" unit at `at`, or -1.
long unit_at(std::string_view text, std::size_t at) {
    if (text.size() - at < 6 || text[at] != '\\' || text[at + 1] != 'u')
        return -1;
    for (std::size_t i = at + 2; i < at + 6; ++i)
        if (!is_hex(text[i]))
            return -1;
    return std::strtol(std::string(text.substr(at + 2, 4)).c_str(), nullptr, 16);
}

// `text` with each escaped lone surrogate written as the escape of U+FFFD: what
// the library must read to agree with our reader. Outside strings a backslash
// is refused by both, so escapes are found without tracking strings.
std::string with_lone_surrogates_replaced(std::string_view text) {
    std::string out(text);
    std::size_t at = 0;
    while ((at = out.find('\\', at)) != std::string::npos) {
        const long unit = unit_at(out, at);
        if (unit < 0xD800 || unit > 0xDFFF) {
            at += 2;
            continue;
        }
        if (unit <= 0xDBFF) {
            const long low = unit_at(out, at + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                at += 12;
                continue;
            }
        }
        out.replace(at + 2, 4, "FFFD");
        at += 6;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    const Json library = Json::parse(with_lone_surrogates_replaced(text), nullptr, false);
    // The library stops at a raw NUL; our reader refuses it as trailing text.
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos) {
        check(!tressal::read_json(text, unlimited), "a text with a raw NUL was accepted");
        check(!tressal::read_json(text, small_limit), "a text with a raw NUL was accepted under a limit");
        text = text.substr(0, nul);
    }

    bool too_deep = true;
    const std::optional<Json> ours = tressal::read_json(text, unlimited, &too_deep);
    check(ours.has_value() == !library.is_discarded(), "accepts or refuses otherwise than the library");
    check(!too_deep, "too deep without a limit");

    const std::optional<Json> limited = tressal::read_json(text, small_limit, &too_deep);
    check(limited.has_value() == ours.has_value(), "a depth limit changed whether the text is accepted");
    if (!ours) {
        check(!too_deep, "too deep set for a refused text");
        return 0;
    }
    check(compare(*ours, library, unlimited).same, "a value other than the library's");
    const Comparison pruned = compare(*limited, *ours, small_limit);
    check(pruned.same, "the limited value is not the unlimited one with its deep containers null");
    check(too_deep == pruned.pruned, "too deep is not set exactly when a container is beyond the limit");
    return 0;
}
