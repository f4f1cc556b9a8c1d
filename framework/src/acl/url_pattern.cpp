// Remote URL patterns: WHATWG URL Pattern constructor strings, completed
// (missing or empty search and hash, and a missing, empty or "/" pathname,
// become "*"), compiled component by component and matched against the
// parsed calling URL.
#include "acl/url_pattern.hpp"

#include <optional>
#include <set>

namespace tressal::acl::detail {
namespace {

// ---- Tokenizer --------------------------------------------------------------

enum class TokenType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };
enum class TokenPolicy { Strict, Lenient };

struct Token {
    TokenType type = TokenType::End;
    std::size_t index = 0;  // byte offset in the input
    std::string value;
};

// Gives the byte length of a UTF-8 sequence from its lead byte. Continuation bytes and malformed
// lead bytes count as 1, so the tokenizer always moves forward by at least one byte.
std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

// Bytes from 0x80 up are accepted, so a name may hold any non-ASCII UTF-8 sequence byte by byte. A
// digit may not start a name, so ":1a" yields no Name token.
bool is_name_char(unsigned char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80) return true;
    return !first && c >= '0' && c <= '9';
}

plat::Result<std::vector<Token>> tokenize(std::string_view input, TokenPolicy policy) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    // In lenient mode the lambda pushes input[i] as InvalidChar and steps one byte. The caller
    // then `continue`s, so scanning resumes right after the bad byte rather than after the whole
    // construct.
    auto error = [&](std::string_view what) -> std::optional<plat::Error> {
        if (policy == TokenPolicy::Strict)
            return plat::make_error(std::string(what) + " at position " + std::to_string(i));
        tokens.push_back({TokenType::InvalidChar, i, std::string(1, input[i])});
        ++i;
        return std::nullopt;
    };
    while (i < input.size()) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (c == '*') {
            tokens.push_back({TokenType::Asterisk, i, "*"});
            ++i;
        } else if (c == '+' || c == '?') {
            tokens.push_back({TokenType::OtherModifier, i, std::string(1, input[i])});
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= input.size()) {
                if (auto e = error("trailing escape character")) return std::move(*e);
                continue;
            }
            // The escaped character keeps its whole UTF-8 sequence, clamped to the bytes that
            // remain. The token value holds it without the backslash.
            std::size_t len = std::min(utf8_length(static_cast<unsigned char>(input[i + 1])), input.size() - i - 1);
            tokens.push_back({TokenType::EscapedChar, i, std::string(input.substr(i + 1, len))});
            i += 1 + len;
        } else if (c == '{') {
            tokens.push_back({TokenType::Open, i, "{"});
            ++i;
        } else if (c == '}') {
            tokens.push_back({TokenType::Close, i, "}"});
            ++i;
        } else if (c == ':') {
            // A name runs from just after ':' over name characters. ":id/" yields Name "id" and
            // leaves '/' for the next token.
            std::size_t j = i + 1;
            while (j < input.size() && is_name_char(static_cast<unsigned char>(input[j]), j == i + 1)) ++j;
            if (j == i + 1) {
                if (auto e = error("missing group name")) return std::move(*e);
                continue;
            }
            tokens.push_back({TokenType::Name, i, std::string(input.substr(i + 1, j - i - 1))});
            i = j;
        } else if (c == '(') {
            // Scans a "(...)" group while tracking nesting depth. Escapes skip two bytes, so "\)"
            // does not close the group. Nested parentheses must be non-capturing, that is "(?".
            int depth = 1;
            std::size_t j = i + 1;
            const std::size_t start = j;
            const char* problem = nullptr;
            while (j < input.size()) {
                const auto ch = static_cast<unsigned char>(input[j]);
                if (ch >= 0x80) {
                    problem = "non-ASCII character in regexp group";
                    break;
                }
                // Only the first byte inside the group is checked for '?'. Later '?' bytes are
                // ordinary regexp text.
                if (j == start && ch == '?') {
                    problem = "regexp group starts with '?'";
                    break;
                }
                if (ch == '\\') {
                    if (j + 1 >= input.size() || static_cast<unsigned char>(input[j + 1]) >= 0x80) {
                        problem = "bad escape in regexp group";
                        break;
                    }
                    j += 2;
                    continue;
                }
                if (ch == ')') {
                    if (--depth == 0) {
                        ++j;
                        break;
                    }
                } else if (ch == '(') {
                    ++depth;
                    if (j + 1 >= input.size() || input[j + 1] != '?') {
                        problem = "capturing group inside a regexp group";
                        break;
                    }
                }
                ++j;
            }
            // Hitting the end of input with depth above zero means a ')' is missing.
            if (!problem && depth != 0) problem = "unbalanced regexp group";
            // After the closing ')' j points past it, so j - start - 1 is the length of the
            // contents. For "()" at i=0: start=1, j=2, length 0.
            if (!problem && j - start - 1 == 0) problem = "empty regexp group";
            if (problem) {
                if (auto e = error(problem)) return std::move(*e);
                continue;
            }
            // The value is the group's inner text. For "(\d+)" at i=0 the loop stops with j=5, so
            // the value is "\d+" and scanning resumes at offset 5.
            tokens.push_back({TokenType::Regexp, i, std::string(input.substr(start, j - start - 1))});
            i = j;
        } else {
            // Any other byte starts a Char token holding one whole UTF-8 character. This includes
            // '/', '.', '?' is not included (it is a modifier), and '#' and '@' are included.
            std::size_t len = std::min(utf8_length(c), input.size() - i);
            tokens.push_back({TokenType::Char, i, std::string(input.substr(i, len))});
            i += len;
        }
    }
    // The End token's offset is input.size(). Error messages and the constructor parser's
    // component_text can then use the end of input as a position.
    tokens.push_back({TokenType::End, input.size(), ""});
    return tokens;
}

// ---- Pattern string parser --------------------------------------------------

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// A Part is one piece of a compiled component. Its prefix and suffix are already encoded text that
// surrounds the matched value.
struct Part {
    PartType type = PartType::FixedText;
    std::string value;  // fixed text, or the regexp of a Regexp part
    Modifier modifier = Modifier::None;
    std::string name;
    std::string prefix;
    std::string suffix;
};

// Backslash-escapes regexp syntax characters. It is used only to build the segment regexp text
// that parts are compared against.
std::string escape_regexp(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".+*?^${}()[]|/\\").find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Turns tokens into Parts. Each loop pass takes one of three shapes: an optional Char followed by
// a name and/or regexp/wildcard, a plain or escaped character of fixed text, or a "{...}" group.
// Fixed text gathers in m_pending and goes through the encoder when it is flushed.
class PatternParser {
public:
    PatternParser(std::vector<Token> tokens, ComponentMatcher::Options options, const ComponentMatcher::Encoder& encode)
        : m_tokens(std::move(tokens)), m_options(options), m_encode(encode) {
        // With no delimiter (-1) the segment regexp becomes "[^]+?". It is only ever compared as
        // text against a part's regexp.
        std::string delimiter = options.delimiter < 0 ? "" : std::string(1, static_cast<char>(options.delimiter));
        m_segment_regexp = "[^" + escape_regexp(delimiter) + "]+?";
    }

    // Tokens are consumed strictly left to right through m_index. The loop ends once the End token
    // has been consumed.
    plat::Result<std::vector<Part>> parse() {
        while (m_index < m_tokens.size()) {
            // The three tries run in this order and each may consume nothing. In "/:id" they take
            // '/', then "id", then no regexp.
            const Token* char_token = try_consume(TokenType::Char);
            const Token* name_token = try_consume(TokenType::Name);
            const Token* regexp_or_wildcard = try_consume_regexp_or_wildcard(name_token);
            if (name_token || regexp_or_wildcard) {
                std::string prefix = char_token ? char_token->value : "";
                // A Char counts as the part's prefix only if it is the configured prefix
                // character. Otherwise, for example '.' before ":sub" in a hostname, it is fixed
                // text in front of the part.
                if (!prefix.empty() && !is_prefix_code_point(prefix)) {
                    m_pending += prefix;
                    prefix.clear();
                }
                // Pending text is flushed before the new part is appended, so the parts keep the
                // order of the source text.
                PLAT_TRY(flush_pending());
                const Token* modifier = try_consume_modifier();
                PLAT_TRY(add_part(prefix, name_token, regexp_or_wildcard, "", modifier));
                continue;
            }
            // A Char token not followed by a name or regexp, or an escaped character, becomes
            // literal text.
            const Token* fixed = char_token ? char_token : try_consume(TokenType::EscapedChar);
            if (fixed) {
                m_pending += fixed->value;
                continue;
            }
            // A group reads prefix text, an optional name, an optional regexp or '*', suffix text,
            // a closing '}' and an optional modifier. "{/:id}?" gives prefix "/", name "id" and
            // modifier '?'.
            if (try_consume(TokenType::Open)) {
                std::string prefix = consume_text();
                const Token* group_name = try_consume(TokenType::Name);
                const Token* group_regexp = try_consume_regexp_or_wildcard(group_name);
                std::string suffix = consume_text();
                if (!try_consume(TokenType::Close)) return error("expected '}'");
                const Token* modifier = try_consume_modifier();
                PLAT_TRY(add_part(prefix, group_name, group_regexp, suffix, modifier));
                continue;
            }
            // Reached for a token that starts none of the shapes above. After the final flush it
            // must be End; a stray '}' or a leading modifier fails here.
            PLAT_TRY(flush_pending());
            if (!try_consume(TokenType::End)) return error("unexpected character");
        }
        return std::move(m_parts);
    }

private:
    plat::Error error(std::string_view what) const {
        // Reports the byte offset of the current token, or 0 once every token has been consumed.
        std::size_t at = m_index < m_tokens.size() ? m_tokens[m_index].index : 0;
        return plat::make_error(std::string(what) + " at position " + std::to_string(at));
    }

    // Only a one-character text equal to the prefix option qualifies. With prefix -1 no text ever
    // does.
    bool is_prefix_code_point(std::string_view text) const {
        return m_options.prefix >= 0 && text.size() == 1 && text[0] == static_cast<char>(m_options.prefix);
    }

    const Token* try_consume(TokenType type) {
        if (m_index < m_tokens.size() && m_tokens[m_index].type == type) return &m_tokens[m_index++];
        return nullptr;
    }

    const Token* try_consume_modifier() {
        if (const Token* t = try_consume(TokenType::OtherModifier)) return t;
        return try_consume(TokenType::Asterisk);
    }

    // The '*' is taken as a wildcard only when no name precedes it. In ":id*" it is left for
    // try_consume_modifier and becomes ZeroOrMore.
    const Token* try_consume_regexp_or_wildcard(const Token* name_token) {
        const Token* t = try_consume(TokenType::Regexp);
        if (!name_token && !t) t = try_consume(TokenType::Asterisk);
        return t;
    }

    // Concatenates consecutive Char and EscapedChar values. It is used for the text inside "{...}"
    // before and after the name.
    std::string consume_text() {
        std::string out;
        for (;;) {
            const Token* t = try_consume(TokenType::Char);
            if (!t) t = try_consume(TokenType::EscapedChar);
            if (!t) return out;
            out += t->value;
        }
    }

    // The encoder canonicalizes fixed text for the component. Its errors, such as an invalid
    // protocol character, propagate and abort the parse.
    plat::Result<void> flush_pending() {
        if (m_pending.empty()) return {};
        std::string encoded = PLAT_TRY(m_encode(m_pending));
        m_pending.clear();
        m_parts.push_back(Part{PartType::FixedText, std::move(encoded), Modifier::None, {}, {}, {}});
        return {};
    }

    // Token '?' gives Optional, '*' gives ZeroOrMore, and anything else, which here can only be
    // '+', gives OneOrMore.
    plat::Result<void> add_part(const std::string& prefix, const Token* name_token, const Token* regexp_or_wildcard,
                                const std::string& suffix, const Token* modifier_token) {
        Modifier modifier = Modifier::None;
        if (modifier_token) {
            if (modifier_token->value == "?") modifier = Modifier::Optional;
            else if (modifier_token->value == "*") modifier = Modifier::ZeroOrMore;
            else modifier = Modifier::OneOrMore;
        }
        // A group with only text and no modifier, such as "{abc}", simply joins the surrounding
        // fixed text.
        if (!name_token && !regexp_or_wildcard && modifier == Modifier::None) {
            m_pending += prefix;
            return {};
        }
        PLAT_TRY(flush_pending());
        if (!name_token && !regexp_or_wildcard) {
            // An empty group with a modifier, "{}?", adds no part at all.
            if (prefix.empty()) return {};
            std::string encoded = PLAT_TRY(m_encode(prefix));
            m_parts.push_back(Part{PartType::FixedText, std::move(encoded), modifier, {}, {}, {}});
            return {};
        }
        std::string regexp;
        // A bare name gets the segment regexp, '*' gets ".*", and an explicit group keeps its
        // text. Regexps equal to either wildcard are then stored as wildcard parts, so ":x(.*)" is
        // a FullWildcard.
        if (!regexp_or_wildcard) regexp = m_segment_regexp;
        else if (regexp_or_wildcard->type == TokenType::Asterisk) regexp = ".*";
        else regexp = regexp_or_wildcard->value;
        PartType type = PartType::Regexp;
        if (regexp == m_segment_regexp) {
            type = PartType::SegmentWildcard;
            regexp.clear();
        } else if (regexp == ".*") {
            type = PartType::FullWildcard;
            regexp.clear();
        }
        std::string name;
        if (name_token) name = name_token->value;
        else name = std::to_string(m_next_numeric_name++);
        if (!m_names.insert(name).second) return error("duplicate group name '" + name + "'");
        std::string encoded_prefix = PLAT_TRY(m_encode(prefix));
        std::string encoded_suffix = PLAT_TRY(m_encode(suffix));
        m_parts.push_back(Part{type, std::move(regexp), modifier, std::move(name), std::move(encoded_prefix),
                               std::move(encoded_suffix)});
        return {};
    }

    std::vector<Token> m_tokens;
    ComponentMatcher::Options m_options;
    // The parser holds a reference to the encoder. The encoder passed to compile must outlive the
    // parse.
    const ComponentMatcher::Encoder& m_encode;
    // Compared by text against each regexp in add_part to detect segment wildcards.
    std::string m_segment_regexp;
    std::size_t m_index = 0;
    // Raw, still unencoded fixed text that has not yet been turned into a part.
    std::string m_pending;
    std::vector<Part> m_parts;
    std::set<std::string> m_names;
    int m_next_numeric_name = 0;
};

// ---- Program generation ----------------------------------------------------

using Inst = ComponentMatcher::Inst;
using Op = Inst::Op;

// Appends instructions to a matcher's program vector. Jump targets are patched in place once the
// body's length is known.
class ProgramBuilder {
public:
    explicit ProgramBuilder(std::vector<Inst>& program) : m_program(program) {}

    std::uint32_t here() const { return static_cast<std::uint32_t>(m_program.size()); }
    // Returns the new instruction's index so that its a/b targets can be filled in later.
    std::uint32_t emit(Op op, std::uint32_t a = 0, std::uint32_t b = 0, std::string literal = {}) {
        m_program.push_back(Inst{op, a, b, std::move(literal)});
        return here() - 1;
    }
    void literal(const std::string& text) {
        if (!text.empty()) emit(Op::Literal, 0, 0, text);
    }
    // Applies a modifier to what `body` emits.
    template <typename Body>
    void repeat(Modifier modifier, Body body) {
        // Split continues at a and leaves b as the alternative to try later, so a is the preferred
        // branch. For ZeroOrMore with body "x" the result is [0 Split a=1 b=3][1 Literal x][2 Jump
        // 0], and execution continues at 3.
        switch (modifier) {
        case Modifier::None:
            body();
            break;
        // Optional tries the body first, and b points past it for the path that skips it.
        case Modifier::Optional: {
            std::uint32_t split = emit(Op::Split);
            m_program[split].a = here();
            body();
            m_program[split].b = here();
            break;
        }
        case Modifier::ZeroOrMore: {
            std::uint32_t split = emit(Op::Split);
            m_program[split].a = here();
            body();
            emit(Op::Jump, split);
            m_program[split].b = here();
            break;
        }
        // OneOrMore runs the body once. Its trailing Split prefers jumping back to start over
        // moving on.
        case Modifier::OneOrMore: {
            std::uint32_t start = here();
            body();
            std::uint32_t split = emit(Op::Split, start);
            m_program[split].b = here();
            break;
        }
        }
    }

private:
    std::vector<Inst>& m_program;
};

}  // namespace

// Tokenizes strictly, parses into parts, then picks the cheapest representation: Exact, Affix or
// Everything, or else a backtracking program.
plat::Result<ComponentMatcher> ComponentMatcher::compile(std::string_view pattern, Options options,
                                                         const Encoder& encode) {
    std::vector<Token> tokens = PLAT_TRY(tokenize(pattern, TokenPolicy::Strict));
    PatternParser parser(std::move(tokens), options, encode);
    std::vector<Part> parts = PLAT_TRY(parser.parse());

    ComponentMatcher matcher;
    matcher.m_delimiter = options.delimiter;
    auto is_plain_fixed = [](const Part& p) { return p.type == PartType::FixedText && p.modifier == Modifier::None; };
    auto is_plain_full = [](const Part& p) {
        return p.type == PartType::FullWildcard && p.modifier == Modifier::None;
    };

    // Shapes that need no program: fixed text, and one plain "*" between
    // fixed text (what nearly every real pattern compiles to).
    if (parts.empty()) {
        // No parts, for example an empty pattern text, means only the empty string matches.
        matcher.m_kind = Kind::Exact;
        return matcher;
    }
    if (parts.size() == 1 && is_plain_fixed(parts[0])) {
        matcher.m_kind = Kind::Exact;
        matcher.m_head = parts[0].value;
        return matcher;
    }
    for (std::size_t w = 0; w < parts.size() && w < 2; ++w) {
        if (!is_plain_full(parts[w])) continue;
        bool before_ok = w == 0 || is_plain_fixed(parts[0]);
        std::size_t after = parts.size() - w - 1;
        bool after_ok = after == 0 || (after == 1 && is_plain_fixed(parts.back()));
        if (!before_ok || !after_ok) continue;
        matcher.m_head = (w == 1 ? parts[0].value : "") + parts[w].prefix;
        matcher.m_tail = parts[w].suffix + (after == 1 ? parts.back().value : "");
        // A lone '*' with no surrounding text matches everything.
        matcher.m_kind = matcher.m_head.empty() && matcher.m_tail.empty() ? Kind::Everything : Kind::Affix;
        return matcher;
    }

    matcher.m_kind = Kind::Program;
    ProgramBuilder b(matcher.m_program);
    std::optional<plat::Error> failure;
    // Emits one occurrence of a non-fixed part. Each caller wraps it in the part's modifier.
    auto body = [&](const Part& part) {
        // Segment followed by a Split back to it accepts one or more non-delimiter bytes,
        // preferring to take more.
        if (part.type == PartType::SegmentWildcard) {
            std::uint32_t start = b.emit(Op::Segment);
            std::uint32_t split = b.emit(Op::Split, start);
            matcher.m_program[split].b = b.here();
        } else if (part.type == PartType::FullWildcard) {
            b.repeat(Modifier::ZeroOrMore, [&] { b.emit(Op::Any); });
        } else {
            // Regexps use ECMAScript syntax. A compile error is stored rather than returned
            // because this lambda returns nothing. It is checked after each part.
            try {
                matcher.m_regexps.emplace_back(part.value, std::regex::ECMAScript);
            } catch (const std::regex_error& e) {
                failure = plat::make_error("invalid regexp group (" + part.value + "): " + e.what());
            }
            b.emit(Op::Regexp, static_cast<std::uint32_t>(matcher.m_regexps.size() - 1));
        }
    };
    // Fixed text parts apply their own modifier to the literal, so "{abc}?" becomes an optional
    // "abc".
    for (const Part& part : parts) {
        if (part.type == PartType::FixedText) {
            b.repeat(part.modifier, [&] { b.literal(part.value); });
        } else if (part.prefix.empty() && part.suffix.empty()) {
            b.repeat(part.modifier, [&] { body(part); });
        } else if (part.modifier == Modifier::None || part.modifier == Modifier::Optional) {
            b.repeat(part.modifier, [&] {
                b.literal(part.prefix);
                body(part);
                b.literal(part.suffix);
            });
        } else {
            // prefix body (suffix prefix body)* suffix, optional as a whole for '*'.
            Modifier outer = part.modifier == Modifier::ZeroOrMore ? Modifier::Optional : Modifier::None;
            b.repeat(outer, [&] {
                b.literal(part.prefix);
                body(part);
                b.repeat(Modifier::ZeroOrMore, [&] {
                    b.literal(part.suffix);
                    b.literal(part.prefix);
                    body(part);
                });
                b.literal(part.suffix);
            });
        }
        if (failure) return std::move(*failure);
    }
    // The final Match succeeds only at the end of input, so every program matches whole strings.
    b.emit(Op::Match);
    return matcher;
}

// Every kind matches the whole input. The wildcard kinds refuse CR and LF, just as the Any
// instruction does.
bool ComponentMatcher::matches(std::string_view input) const {
    switch (m_kind) {
    case Kind::Everything:
        return input.find_first_of("\r\n") == std::string_view::npos;
    case Kind::Exact:
        return input == m_head;
    case Kind::Affix: {
        // The length check stops head and tail from overlapping. Head "ab" and tail "ba" reject
        // "aba" even though it starts with "ab" and ends with "ba".
        if (input.size() < m_head.size() + m_tail.size()) return false;
        if (!input.starts_with(m_head) || !input.ends_with(m_tail)) return false;
        std::string_view middle = input.substr(m_head.size(), input.size() - m_head.size() - m_tail.size());
        return middle.find_first_of("\r\n") == std::string_view::npos;
    }
    case Kind::Program:
        return run_program(input);
    }
    return false;
}

// Backtracking over (instruction, position) states, each visited at most
// once: linear in program size times input length.
bool ComponentMatcher::run_program(std::string_view input) const {
    // States are (pc, pos) pairs with pos from 0 to input.size(), hence width input.size()+1.
    const std::size_t width = input.size() + 1;
    std::vector<bool> visited(m_program.size() * width, false);
    // The search starts at instruction 0 and position 0. The stack holds alternatives left open by
    // Split and Regexp.
    std::vector<std::pair<std::uint32_t, std::size_t>> stack{{0, 0}};
    while (!stack.empty()) {
        auto [pc, pos] = stack.back();
        stack.pop_back();
        for (;;) {
            std::size_t slot = pc * width + pos;
            // A visited state has already been explored without success, because success returns
            // at once, so it is skipped.
            if (visited[slot]) break;
            visited[slot] = true;
            const Inst& inst = m_program[pc];
            bool advanced = false;
            switch (inst.op) {
            case Op::Literal:
                if (input.substr(pos).starts_with(inst.literal)) {
                    pos += inst.literal.size();
                    ++pc;
                    advanced = true;
                }
                break;
            case Op::Segment:
                if (pos < input.size() && (m_delimiter < 0 || input[pos] != static_cast<char>(m_delimiter))) {
                    ++pos;
                    ++pc;
                    advanced = true;
                }
                break;
            case Op::Any:
                if (pos < input.size() && input[pos] != '\n' && input[pos] != '\r') {
                    ++pos;
                    ++pc;
                    advanced = true;
                }
                break;
            case Op::Split:
                // The b branch waits on the stack while a is followed at once, which gives the
                // preference order repeat sets up.
                stack.emplace_back(inst.b, pos);
                pc = inst.a;
                advanced = true;
                break;
            case Op::Jump:
                pc = inst.a;
                advanced = true;
                break;
            case Op::Regexp:
                // Every end at which the regexp matches the whole piece is pushed. The last
                // pushed, the longest piece, is popped first. advanced stays false, so the walk
                // then resumes from the stack.
                for (std::size_t end = pos; end <= input.size(); ++end) {
                    std::string_view piece = input.substr(pos, end - pos);
                    if (std::regex_match(piece.begin(), piece.end(), m_regexps[inst.a])) stack.emplace_back(pc + 1, end);
                }
                break;
            case Op::Match:
                // Reaching Match before the end of input is a dead end, and the next alternative
                // is popped.
                if (pos == input.size()) return true;
                break;
            }
            if (!advanced) break;
        }
    }
    return false;
}

// All eight components must match. The port is compared as parse_url gives it, empty for a default
// port, which is why compile_url_pattern empties a default port text.
bool matches_url(const std::array<ComponentMatcher, ComponentCount>& c, const ParsedUrl& url) {
    return c[Protocol].matches(url.scheme) && c[Hostname].matches(url.hostname) && c[Port].matches(url.port) &&
           c[Username].matches(url.username) && c[Password].matches(url.password) &&
           c[Pathname].matches(url.pathname) && c[Search].matches(url.search) && c[Hash].matches(url.hash);
}

namespace {

// Declared here because ConstructorParser uses it to compile the protocol text before its
// definition below.
plat::Result<std::string> canonical_protocol(std::string_view value);

// ---- Constructor string parser ---------------------------------------------

using ComponentTexts = std::array<std::optional<std::string>, ComponentCount>;

class ConstructorParser {
public:
    explicit ConstructorParser(std::string_view input) : m_input(input) {}

    // Lenient tokenizing keeps syntax that is invalid inside a pattern, such as the ':' of "://",
    // as InvalidChar tokens that is_char still recognizes.
    plat::Result<ComponentTexts> parse() {
        m_tokens = PLAT_TRY(tokenize(m_input, TokenPolicy::Lenient));
        while (m_index < m_tokens.size()) {
            // change_state and rewind set m_increment to 0 so that the step at the end of the pass
            // does not skip the token they positioned m_index on.
            m_increment = 1;
            if (m_tokens[m_index].type == TokenType::End) {
                // Reaching the end in Init means no ':' was found. The string is rescanned from
                // its start as a pathname, search or hash. compile_url_pattern later rejects the
                // result for lacking a protocol.
                if (m_state == State::Init) {
                    rewind();
                    if (is_hash_prefix()) change_state(State::Hash, 1);
                    else if (is_search_prefix()) change_state(State::Search, 1);
                    else change_state(State::Pathname, 0);
                    m_index += m_increment;
                    continue;
                }
                if (m_state == State::Authority) {
                    rewind_and_set(State::Hostname);
                    m_index += m_increment;
                    continue;
                }
                // Stores the component in progress, then stops.
                change_state(State::Done, 0);
                break;
            }
            // Delimiters inside "{...}" groups do not switch components. Tokens are skipped until
            // the matching Close.
            if (m_tokens[m_index].type == TokenType::Open) {
                ++m_group_depth;
                m_index += m_increment;
                continue;
            }
            // A Close falls through to the state switch with depth reduced. It is not a Char, so
            // no case acts on it.
            if (m_group_depth > 0) {
                if (m_tokens[m_index].type == TokenType::Close) {
                    --m_group_depth;
                } else {
                    m_index += m_increment;
                    continue;
                }
            }
            switch (m_state) {
            case State::Init:
                // Rewinds to the start so that the Protocol state rescans the same tokens and ends
                // the protocol at this ':'.
                if (is_char(m_index, ":")) rewind_and_set(State::Protocol);
                break;
            case State::Protocol:
                // The protocol text is compiled here to learn whether it can match a special
                // scheme. That choice decides the authority and the default pathname.
                if (is_char(m_index, ":")) {
                    PLAT_TRY(compute_protocol_matches_special());
                    State next = State::Pathname;
                    int skip = 1;
                    // "://" skips all three tokens into Authority. A special protocol without
                    // "//", as in "https:host", still goes to Authority.
                    if (is_char(m_index + 1, "/") && is_char(m_index + 2, "/")) {
                        next = State::Authority;
                        skip = 3;
                    } else if (m_protocol_special) {
                        next = State::Authority;
                    }
                    change_state(next, skip);
                }
                break;
            case State::Authority:
                // An '@' before any '/', '?' or '#' means userinfo is present. Otherwise the
                // authority is rescanned as a plain hostname.
                if (is_char(m_index, "@")) rewind_and_set(State::Username);
                else if (is_char(m_index, "/") || is_search_prefix() || is_hash_prefix())
                    rewind_and_set(State::Hostname);
                break;
            case State::Username:
                if (is_char(m_index, ":")) change_state(State::Password, 1);
                else if (is_char(m_index, "@")) change_state(State::Hostname, 1);
                break;
            case State::Password:
                if (is_char(m_index, "@")) change_state(State::Hostname, 1);
                break;
            case State::Hostname:
                // Bracket depth keeps the ':' characters inside "[::1]" from starting the port.
                if (is_char(m_index, "[")) ++m_bracket_depth;
                else if (is_char(m_index, "]")) --m_bracket_depth;
                else if (is_char(m_index, ":") && m_bracket_depth == 0) change_state(State::Port, 1);
                else if (is_char(m_index, "/")) change_state(State::Pathname, 0);
                else if (is_search_prefix()) change_state(State::Search, 1);
                else if (is_hash_prefix()) change_state(State::Hash, 1);
                break;
            case State::Port:
                if (is_char(m_index, "/")) change_state(State::Pathname, 0);
                else if (is_search_prefix()) change_state(State::Search, 1);
                else if (is_hash_prefix()) change_state(State::Hash, 1);
                break;
            case State::Pathname:
                if (is_search_prefix()) change_state(State::Search, 1);
                else if (is_hash_prefix()) change_state(State::Hash, 1);
                break;
            case State::Search:
                if (is_hash_prefix()) change_state(State::Hash, 1);
                break;
            case State::Hash:
            case State::Done:
                break;
            }
            m_index += m_increment;
        }
        return m_result;
    }

    bool protocol_matches_special() const { return m_protocol_special; }

private:
    enum class State { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

    static int component_of(State s) {
        switch (s) {
        case State::Protocol: return Protocol;
        case State::Username: return Username;
        case State::Password: return Password;
        case State::Hostname: return Hostname;
        case State::Port: return Port;
        case State::Pathname: return Pathname;
        case State::Search: return Search;
        case State::Hash: return Hash;
        default: return -1;
        }
    }

    // Indexes past the end read the End token, which tokenize always appends.
    const Token& safe_token(std::size_t i) const { return i < m_tokens.size() ? m_tokens[i] : m_tokens.back(); }

    bool is_char(std::size_t i, std::string_view value) const {
        const Token& t = safe_token(i);
        if (t.value != value) return false;
        // Only literal character tokens count. A ':' inside a Name token or a '?' modifier does
        // not act as a delimiter.
        return t.type == TokenType::Char || t.type == TokenType::EscapedChar || t.type == TokenType::InvalidChar;
    }

    // A '?' tokenized as a modifier still starts the search unless it follows something it could
    // modify. "/path?x" starts a search, while "/:id?" keeps '?' as a modifier.
    bool is_search_prefix() const {
        if (is_char(m_index, "?")) return true;
        if (m_tokens[m_index].value != "?") return false;
        if (m_index == 0) return true;
        TokenType previous = safe_token(m_index - 1).type;
        return !(previous == TokenType::Name || previous == TokenType::Regexp || previous == TokenType::Close ||
                 previous == TokenType::Asterisk);
    }

    bool is_hash_prefix() const { return is_char(m_index, "#"); }

    // Returns to the first token of the current component. m_increment 0 keeps the outer loop on
    // that token.
    void rewind() {
        m_index = m_component_start;
        m_increment = 0;
    }

    void rewind_and_set(State state) {
        rewind();
        m_state = state;
    }

    // Slices the input between the byte offsets of the component's first token and the current
    // token.
    std::string component_text() const {
        std::size_t start = safe_token(m_component_start).index;
        std::size_t end = safe_token(m_index).index;
        return std::string(m_input.substr(start, end - start));
    }

    // Stores the finished component, then fills some skipped components. Finally it moves m_index
    // past `skip` delimiter tokens and starts the next component there.
    void change_state(State next, int skip) {
        if (int c = component_of(m_state); c >= 0) m_result[static_cast<std::size_t>(c)] = component_text();
        // Components between an explicit one and the next given one are
        // empty, not wildcards ("https://host?q" has pathname "/" or "").
        if (m_state != State::Init && next != State::Done) {
            // State order follows the URL layout, so comparing enum values tells which components
            // were jumped over.
            auto before = [](State s, State limit) { return static_cast<int>(s) <= static_cast<int>(limit); };
            // Going from protocol or userinfo straight to port or later leaves the hostname empty.
            // "mailto:x" moves from Protocol to Pathname, so its hostname is "".
            if (before(m_state, State::Password) && static_cast<int>(next) >= static_cast<int>(State::Port) &&
                !m_result[Hostname])
                m_result[Hostname] = "";
            if (before(m_state, State::Port) && static_cast<int>(next) >= static_cast<int>(State::Search) &&
                !m_result[Pathname])
                m_result[Pathname] = m_protocol_special ? "/" : "";
            if (before(m_state, State::Pathname) && next == State::Hash && !m_result[Search]) m_result[Search] = "";
        }
        m_state = next;
        m_index += static_cast<std::size_t>(skip);
        m_component_start = m_index;
        m_increment = 0;
    }

    // Compiles the protocol text as a pattern and tests it against each special scheme, so
    // "http{s}?" or "*" counts as special.
    plat::Result<void> compute_protocol_matches_special() {
        ComponentMatcher protocol = PLAT_TRY(ComponentMatcher::compile(component_text(), {}, canonical_protocol));
        m_protocol_special = false;
        for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"})
            m_protocol_special = m_protocol_special || protocol.matches(scheme);
        return {};
    }

    // A view of the constructor string; the caller's text must outlive the parser.
    std::string_view m_input;
    std::vector<Token> m_tokens;
    ComponentTexts m_result;
    State m_state = State::Init;
    std::size_t m_index = 0;
    std::size_t m_increment = 1;
    // Token index where the current component's text begins. rewind and change_state move it.
    std::size_t m_component_start = 0;
    int m_group_depth = 0;
    int m_bracket_depth = 0;
    // Set when the Protocol state ends. change_state reads it to choose "/" or "" for an empty
    // pathname.
    bool m_protocol_special = false;
};

// ---- Canonicalization of fixed pattern text --------------------------------

plat::Result<std::string> canonical_protocol(std::string_view value) {
    // Empty text gives "". Otherwise the first character must be a letter and later ones letters,
    // digits, '+', '-' or '.'. "HTTPS" becomes "https" and "1http" is an error.
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return plat::make_error("invalid protocol '" + std::string(value) + "'");
        out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

// Never fails. The Result return type only fits the Encoder signature.
plat::Result<std::string> encoded(std::string_view value, EncodeSet set) {
    std::string out;
    percent_encode_append(out, value, set);
    return out;
}

plat::Result<std::string> canonical_hostname(std::string_view value, HostKind kind) {
    // The characters are checked before parse_host so that a fixed piece cannot carry a delimiter
    // that parse_host might accept.
    if (value.empty()) return std::string();
    // A fixed piece of a hostname pattern may be a fragment such as ".example";
    // it must not smuggle in a port, path, userinfo or any other delimiter.
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos)
            return plat::make_error("invalid hostname '" + std::string(value) + "'");
    }
    // Domain kind is used when the protocol can be special, opaque otherwise. A parse_host failure
    // makes the whole pattern invalid.
    auto host = parse_host(value, kind);
    if (!host) return plat::make_error("invalid hostname '" + std::string(value) + "'");
    return std::move(*host);
}

// Accepts only hex digits, brackets and ':', lowercasing the hex letters. Fixed text of
// "[::1]"-style patterns keeps its brackets.
plat::Result<std::string> canonical_ipv6_hostname(std::string_view value) {
    std::string out;
    for (char c : value) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '[' ||
                  c == ']' || c == ':';
        if (!ok) return plat::make_error("invalid IPv6 hostname '" + std::string(value) + "'");
        out.push_back((c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

// Empty text gives "". The range check runs after each digit, so long digit strings fail before
// the value can overflow.
plat::Result<std::string> canonical_port(std::string_view value, std::string_view protocol) {
    if (value.empty()) return std::string();
    unsigned port = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return plat::make_error("invalid port '" + std::string(value) + "'");
        port = port * 10 + static_cast<unsigned>(c - '0');
        if (port > 65535) return plat::make_error("invalid port '" + std::string(value) + "'");
    }
    // A port equal to the protocol's default becomes "", matching how parse_url reports default
    // ports. The protocol here is the raw pattern text.
    if (static_cast<int>(port) == default_port(protocol)) return std::string();
    return std::to_string(port);
}

// Fixed pathname pieces go through the special path parser, so dot segments are resolved and
// characters are percent-encoded.
plat::Result<std::string> canonical_pathname(std::string_view value) {
    if (value.empty()) return std::string();
    const bool leading_slash = value.front() == '/';
    // A piece without a leading '/', such as "api" after a group, is parsed as "/-api" so that it
    // is treated as an absolute path. The two added characters are stripped afterwards, giving
    // "api".
    std::string modified = leading_slash ? "" : "/-";
    modified += value;
    std::string path = parse_path(modified, PathStyle::Special);
    if (!leading_slash) path = path.size() >= 2 ? path.substr(2) : std::string();
    return path;
}

}  // namespace

// Parses the constructor string into component texts, completes the missing ones, and compiles
// each with its own delimiter, prefix and canonicalizing encoder.
plat::Result<std::array<ComponentMatcher, ComponentCount>> compile_url_pattern(std::string_view text) {
    ConstructorParser parser(text);
    ComponentTexts init = PLAT_TRY(parser.parse());
    // There is no base URL to fill in a protocol, so relative patterns are rejected.
    if (!init[Protocol]) return plat::make_error("pattern has no protocol and there is no base URL");

    // Completion: empty or missing search and hash, and a missing, empty or
    // "/" pathname, match anything.
    for (std::size_t c : {std::size_t{Search}, std::size_t{Hash}})
        if (!init[c] || init[c]->empty()) init[c] = "*";
    if (!init[Pathname] || init[Pathname]->empty() || *init[Pathname] == "/") init[Pathname] = "*";
    // Any other component still unset, such as username, password or an unwritten port, becomes a
    // wildcard.
    for (auto& component : init)
        if (!component) component = "*";

    const std::string protocol = *init[Protocol];
    // This only applies to a fixed special protocol. A port pattern written as the default port is
    // emptied so that it matches parse_url's empty port.
    if (is_special_scheme(protocol) && !init[Port]->empty() && *init[Port] == std::to_string(default_port(protocol)))
        init[Port] = "";

    std::array<ComponentMatcher, ComponentCount> out;
    auto fail = [&](std::string_view component, const plat::Error& e) {
        return plat::make_error(std::string(component) + ": " + e.message);
    };
    // Compiles one component into `out` and prefixes any error with the component's name.
    auto compile = [&](Component c, std::string_view name, ComponentMatcher::Options options,
                       const ComponentMatcher::Encoder& encode) -> plat::Result<void> {
        auto compiled = ComponentMatcher::compile(*init[c], options, encode);
        if (!compiled) return fail(name, compiled.error());
        out[c] = std::move(compiled).value();
        return {};
    };

    PLAT_TRY(compile(Protocol, "protocol", {}, canonical_protocol));
    // Specialness comes from the compiled protocol matcher, so patterns like "*" enable special
    // handling too.
    bool special = false;
    for (std::string_view scheme : {"ftp", "file", "http", "https", "ws", "wss"})
        special = special || out[Protocol].matches(scheme);

    PLAT_TRY(compile(Username, "username", {}, [](std::string_view v) { return encoded(v, EncodeSet::Userinfo); }));
    PLAT_TRY(compile(Password, "password", {}, [](std::string_view v) { return encoded(v, EncodeSet::Userinfo); }));
    const std::string& host = *init[Hostname];
    // IPv6 is recognized by the hostname text's start: a bracket that is plain, inside a group or
    // escaped.
    const bool ipv6 = host.starts_with("[") || host.starts_with("{[") || host.starts_with("\\[");
    const HostKind host_kind = special ? HostKind::Domain : HostKind::Opaque;
    // '.' is the segment delimiter, so ":sub" matches one label. There is no prefix character, so
    // a '.' before a name stays fixed text.
    PLAT_TRY(compile(Hostname, "hostname", {'.', -1}, [&](std::string_view v) {
        return ipv6 ? canonical_ipv6_hostname(v) : canonical_hostname(v, host_kind);
    }));
    PLAT_TRY(compile(Port, "port", {}, [&](std::string_view v) { return canonical_port(v, protocol); }));
    if (special) {
        // For special schemes '/' is both delimiter and prefix. "/:id" matches exactly one path
        // segment with its leading slash.
        PLAT_TRY(compile(Pathname, "pathname", {'/', '/'}, canonical_pathname));
    } else {
        PLAT_TRY(compile(Pathname, "pathname", {},
                         [](std::string_view v) { return encoded(v, EncodeSet::C0Control); }));
    }
    const EncodeSet query_set = special ? EncodeSet::SpecialQuery : EncodeSet::Query;
    PLAT_TRY(compile(Search, "search", {}, [&](std::string_view v) { return encoded(v, query_set); }));
    PLAT_TRY(compile(Hash, "hash", {}, [](std::string_view v) { return encoded(v, EncodeSet::Fragment); }));
    return out;
}

}  // namespace tressal::acl::detail

namespace tressal::acl {

// Compilation errors are wrapped with the full pattern text.
plat::Result<RemoteUrlPattern> RemoteUrlPattern::parse(std::string_view text) {
    auto components = detail::compile_url_pattern(text);
    if (!components)
        return plat::make_error("invalid URL pattern \"" + std::string(text) + "\": " + components.error().message);
    RemoteUrlPattern pattern;
    pattern.m_text = std::string(text);
    // The compiled components are immutable and shared, so copies of a RemoteUrlPattern share
    // them.
    pattern.m_compiled = std::make_shared<const Compiled>(Compiled{std::move(components).value()});
    return pattern;
}

bool RemoteUrlPattern::matches(std::string_view url) const {
    // A pattern without compiled components matches nothing.
    if (!m_compiled) return false;
    // A URL that parse_url rejects never matches.
    auto parsed = detail::parse_url(url);
    return parsed && detail::matches_url(m_compiled->components, *parsed);
}

}  // namespace tressal::acl
