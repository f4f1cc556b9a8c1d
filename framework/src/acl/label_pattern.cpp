// Window and web-view label globs: matched against the whole label,
// case-sensitively, by code point. `?` is one character, `*` any run of
// characters, `[...]` a class with ranges (`[!...]` negated; a `]` right after
// the opening bracket, or `-` first or last, stands for itself).
#include <tressal/acl/acl.hpp>

#include <utility>
#include <vector>

namespace tressal::acl {
namespace {

// Compiles a label glob into tokens over Unicode code points and matches whole labels against
// them. parse decodes the pattern and turns each wildcard, class or plain character into a
// GlobToken. It flags the pattern literal when no wildcard or class appears. matches then compares
// a literal pattern as a plain string; otherwise it decodes the label and scans it against the
// tokens. A pattern with no compiled state matches nothing, and parsing fails only on an unclosed
// class or a reversed range.
enum class GlobOp { Char, AnyChar, AnyRun, Class };

// ch is used only by Char tokens; negated and ranges only by Class tokens. Each pair is an
// inclusive code-point range, and a single member is stored as a range from itself to itself.
struct GlobToken {
    GlobOp op = GlobOp::Char;
    char32_t ch = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

// Decodes UTF-8 leniently: a malformed byte stands for itself.
std::vector<char32_t> decode(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length: below 0x80 one byte, 110xxxxx two, 1110xxxx
        // three, 11110xxx four. A continuation byte or any other lead gives 0 and counts as
        // malformed.
        std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= text.size();
        for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // A short or broken sequence yields only its lead byte as a value, and decoding resumes at
        // the next byte.
        if (!ok) {
            out.push_back(lead);
            ++i;
            continue;
        }
        // Keeps the lead's payload bits and shifts in six bits per continuation byte: C3 A9 gives
        // 0x03, then (0x03 << 6) | 0x29 = 0xE9.
        char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

// AnyRun never matches a single character here; matches handles it by itself.
bool token_matches(const GlobToken& t, char32_t c) {
    switch (t.op) {
    case GlobOp::Char:
        return t.ch == c;
    case GlobOp::AnyChar:
        return true;
    case GlobOp::Class: {
        bool in = false;
        for (auto [lo, hi] : t.ranges) in = in || (c >= lo && c <= hi);
        // Comparing with negated inverts membership, so a negated class matches exactly the
        // characters that no range covers.
        return in != t.negated;
    }
    case GlobOp::AnyRun:
        break;
    }
    return false;
}

}  // namespace

struct LabelPattern::Compiled {
    bool literal = true;  // no wildcard: plain comparison with the text
    std::vector<GlobToken> tokens;
};

plat::Result<LabelPattern> LabelPattern::parse(std::string_view text) {
    auto compiled = std::make_shared<Compiled>();
    std::vector<char32_t> cps = decode(text);
    for (std::size_t i = 0; i < cps.size(); ++i) {
        char32_t c = cps[i];
        if (c == '?') {
            compiled->tokens.push_back({GlobOp::AnyChar, 0, false, {}});
        } else if (c == '*') {
            // Consecutive stars collapse into one AnyRun token, since they match the same runs.
            if (compiled->tokens.empty() || compiled->tokens.back().op != GlobOp::AnyRun)
                compiled->tokens.push_back({GlobOp::AnyRun, 0, false, {}});
        } else if (c == '[') {
            GlobToken token{GlobOp::Class, 0, false, {}};
            std::size_t j = i + 1;
            if (j < cps.size() && cps[j] == '!') {
                token.negated = true;
                ++j;
            }
            const std::size_t first = j;
            bool closed = false;
            while (j < cps.size()) {
                // A ']' right after '[' or '[!' is a member, so "[]]" matches ']' and "[]" is
                // unclosed.
                if (cps[j] == ']' && j > first) {
                    closed = true;
                    break;
                }
                // A '-' forms a range only between two members. When the next character is ']' or
                // missing, the '-' is read as a member, so "[a-]" holds 'a' and '-'.
                if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
                    // For example, "[z-a]" fails here.
                    if (cps[j + 2] < cps[j])
                        return plat::make_error("invalid label pattern \"" + std::string(text) +
                                                "\": reversed range in character class");
                    token.ranges.emplace_back(cps[j], cps[j + 2]);
                    j += 3;
                } else {
                    token.ranges.emplace_back(cps[j], cps[j]);
                    ++j;
                }
            }
            if (!closed)
                return plat::make_error("invalid label pattern \"" + std::string(text) +
                                        "\": unclosed character class");
            compiled->tokens.push_back(std::move(token));
            // i now sits on the closing ']', which the loop's ++i steps past.
            i = j;
        } else {
            compiled->tokens.push_back({GlobOp::Char, c, false, {}});
            // Plain characters skip the line below, so literal stays true only when every token is
            // Char.
            continue;
        }
        compiled->literal = false;
    }
    LabelPattern pattern;
    pattern.m_text = std::string(text);
    pattern.m_compiled = std::move(compiled);
    return pattern;
}

bool LabelPattern::matches(std::string_view label) const {
    if (!m_compiled) return false;
    // A literal pattern compares the raw bytes without decoding the label.
    if (m_compiled->literal) return label == m_text;
    const std::vector<GlobToken>& tokens = m_compiled->tokens;
    std::vector<char32_t> input = decode(label);
    // Two-pointer glob match; backtracks only to the most recent '*'.
    std::size_t t = 0, s = 0;
    std::size_t star_t = SIZE_MAX, star_s = 0;
    while (s < input.size()) {
        // Reaching AnyRun records where it stands in tokens and input; the star first matches an
        // empty run.
        if (t < tokens.size() && tokens[t].op == GlobOp::AnyRun) {
            star_t = t++;
            star_s = s;
        } else if (t < tokens.size() && token_matches(tokens[t], input[s])) {
            ++t;
            ++s;
        } else if (star_t != SIZE_MAX) {
            t = star_t + 1;
            s = ++star_s;
        } else {
            return false;
        }
    }
    while (t < tokens.size() && tokens[t].op == GlobOp::AnyRun) ++t;
    // Trailing stars match the empty rest. The label matches only if every token was used, so ""
    // matches "*" but not "?".
    return t == tokens.size();
}

}  // namespace tressal::acl
