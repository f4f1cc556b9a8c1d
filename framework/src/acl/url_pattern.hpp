// Compiled WHATWG URL Pattern components and their matcher. Internal to the
// permission code; immutable once compiled, so shared freely between threads.
#pragma once

#include "acl/url.hpp"

#include <tressal/acl/acl.hpp>

#include <array>
#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace tressal::acl::detail {

// One component's pattern (protocol, hostname, pathname, ...), compiled.
class ComponentMatcher {
public:
    struct Options {
        int delimiter = -1;  // segment wildcard stops here; -1: none
        int prefix = -1;     // a part's automatic prefix; -1: none
    };
    // Canonicalizes fixed text of the pattern the way URLs are canonicalized.
    using Encoder = std::function<plat::Result<std::string>(std::string_view)>;

    static plat::Result<ComponentMatcher> compile(std::string_view pattern, Options options, const Encoder& encode);

    // Whole-component match of an already canonical URL component.
    bool matches(std::string_view input) const;

    struct Inst {
        enum class Op : std::uint8_t { Literal, Segment, Any, Split, Jump, Regexp, Match };
        Op op = Op::Match;
        std::uint32_t a = 0;  // jump target / first branch / regexp index
        std::uint32_t b = 0;  // second branch
        std::string literal;
    };

private:
    bool run_program(std::string_view input) const;

    enum class Kind { Everything, Exact, Affix, Program };
    Kind m_kind = Kind::Everything;
    std::string m_head;  // Exact: the text; Affix: required start
    std::string m_tail;  // Affix: required end
    std::vector<Inst> m_program;
    std::vector<std::regex> m_regexps;
    int m_delimiter = -1;
};

enum Component : std::size_t { Protocol, Username, Password, Hostname, Port, Pathname, Search, Hash, ComponentCount };

bool matches_url(const std::array<ComponentMatcher, ComponentCount>& components, const ParsedUrl& url);

// Parses a constructor string, completes it and compiles every component.
plat::Result<std::array<ComponentMatcher, ComponentCount>> compile_url_pattern(std::string_view text);

}  // namespace tressal::acl::detail

namespace tressal::acl {

struct RemoteUrlPattern::Compiled {
    std::array<detail::ComponentMatcher, detail::ComponentCount> components;
};

}  // namespace tressal::acl
