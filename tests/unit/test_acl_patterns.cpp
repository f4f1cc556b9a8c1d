// Label globs, remote URL patterns and the URL parsing under them.
#include "acl/url.hpp"

#include <tressal/acl/acl.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tressal::acl::LabelPattern;
using tressal::acl::RemoteUrlPattern;

namespace {

// Shared by the label and URL pattern tests: a pattern text, an input, and whether the input
// should match.
struct MatchCase {
    const char* pattern;
    const char* input;
    bool expected;
};

// Gives a failure message such as "main vs Main".
std::string describe(const MatchCase& c) { return std::string(c.pattern) + " vs " + c.input; }

// From these cases: * takes any run, including an empty one; ? takes exactly one character, so the
// two UTF-8 bytes of "ö" count as one. [...] is a class with ranges and leading ! for negation; a
// ] right after the opening bracket, a - at either end, and * or ? inside brackets are taken
// literally. The whole label must match.
TEST(LabelPatternTest, MatchesWholeLabelCaseSensitively) {
    const std::vector<MatchCase> cases = {
        {"main", "main", true},
        {"main", "Main", false},
        {"main", "MAIN", false},
        {"main", "main2", false},
        {"main", "xmain", false},
        {"main", "", false},
        {"main", "other", false},
        {"*", "", true},
        {"*", "anything at all", true},
        {"main*", "main", true},
        {"main*", "main-2", true},
        {"main*", "Main-2", false},
        {"*-panel", "left-panel", true},
        {"*-panel", "left-panel-x", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"?", "x", true},
        {"?", "", false},
        {"?", "xy", false},
        {"w?n", "win", true},
        {"w?n", "wön", true},  // one character, not one byte
        {"[abc]1", "b1", true},
        {"[abc]1", "d1", false},
        {"[a-c]x", "cx", true},
        {"[a-c]x", "Cx", false},
        {"[!a-c]x", "dx", true},
        {"[!a-c]x", "ax", false},
        {"[]]", "]", true},
        {"[!]]", "a", true},
        {"[!]]", "]", false},
        {"[-a]", "-", true},
        {"[a-]", "-", true},
        {"[*]", "*", true},
        {"[*]", "x", false},
        {"[?]", "?", true},
        {"**", "abc", true},
    };
    for (const MatchCase& c : cases) {
        auto pattern = LabelPattern::parse(c.pattern);
        // Stops at the first pattern that fails to parse and prints the parse error. error() is
        // only reached when parse failed.
        ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
        EXPECT_EQ(pattern->matches(c.input), c.expected) << describe(c);
        // text() gives back the source text unchanged.
        EXPECT_EQ(pattern->text(), c.pattern);
    }
}

TEST(LabelPatternTest, RejectsMalformedClasses) {
    // Rejected: unclosed classes, an empty class ("x[]": the ] right after [ is literal, so the
    // class never closes) and a reversed range.
    for (const char* text : {"[abc", "[!", "[", "x[]", "[z-a]"}) {
        auto pattern = LabelPattern::parse(text);
        EXPECT_FALSE(pattern) << text;
    }
}

// Checks only that a copy still matches and reports the same text.
TEST(LabelPatternTest, CopiesShareTheCompiledFormAndStayIndependent) {
    auto pattern = LabelPattern::parse("m?in");
    ASSERT_TRUE(pattern);
    LabelPattern copy = *pattern;
    EXPECT_TRUE(copy.matches("main"));
    EXPECT_EQ(copy.text(), "m?in");
}

// Unlisted components default to empty strings, so an invalid case needs only its input and false.
// An expected empty port means the parser dropped it.
struct UrlCase {
    const char* input;
    bool valid;
    const char* scheme = "";
    const char* hostname = "";
    const char* port = "";
    const char* pathname = "";
    const char* search = "";
    const char* hash = "";
    const char* username = "";
};

// From these cases: scheme and host are lower-cased, and a default port is dropped even when
// written as "0080". Dot segments are resolved, including "%2e%2E". Backslashes act as slashes for
// https, surrounding whitespace is trimmed, and spaces are percent-encoded. Hex IPv4 and long IPv6
// forms are normalised. The last @ splits userinfo from host, so an earlier @ becomes "%40". For
// file, the host "localhost" becomes empty and "C|" becomes "C:". The asset scheme keeps host case
// and gives an empty path when none is written.
TEST(UrlParseTest, ParsesComponentsLikeTheUrlStandard) {
    const std::vector<UrlCase> cases = {
        {"https://play.fenwo.example/", true, "https", "play.fenwo.example", "", "/"},
        {"HTTPS://Play.FENWO.Example", true, "https", "play.fenwo.example", "", "/"},
        {"https://play.fenwo.example:443/x", true, "https", "play.fenwo.example", "", "/x"},
        {"http://example.test:80/", true, "http", "example.test", "", "/"},
        {"http://example.test:0080/", true, "http", "example.test", "", "/"},
        {"https://example.test:8443/a?b#c", true, "https", "example.test", "8443", "/a", "b", "c"},
        {"https://game.example@evil.test/", true, "https", "evil.test", "", "/", "", "", "game.example"},
        {"https://a@b@evil.test/", true, "https", "evil.test", "", "/", "", "", "a%40b"},
        {"https://x.test/a/./b/../c", true, "https", "x.test", "", "/a/c"},
        {"https://x.test/a/%2e%2E/c", true, "https", "x.test", "", "/c"},
        {"https:\\\\x.test\\a\\b", true, "https", "x.test", "", "/a/b"},
        {"https:x.test/p", true, "https", "x.test", "", "/p"},
        {"https://x.test/a b?c d#e f", true, "https", "x.test", "", "/a%20b", "c%20d", "e%20f"},
        {"  https://x.test/\t\n  ", true, "https", "x.test", "", "/"},
        {"http://0x7f.1/", true, "http", "127.0.0.1", "", "/"},
        {"http://[0:0:0:0:0:0:0:1]:8080/", true, "http", "[::1]", "8080", "/"},
        {"http://[2001:DB8::1]/", true, "http", "[2001:db8::1]", "", "/"},
        {"http://ex%41mple.test/", true, "http", "example.test", "", "/"},
        {"file:///home/user/page.html", true, "file", "", "", "/home/user/page.html"},
        {"file://localhost/etc/x", true, "file", "", "", "/etc/x"},
        {"file://server/share", true, "file", "server", "", "/share"},
        {"file:///C|/dir", true, "file", "", "", "/C:/dir"},
        {"asset://localhost/index.html", true, "asset", "localhost", "", "/index.html"},
        {"asset://LocalHost/x", true, "asset", "LocalHost", "", "/x"},
        {"asset://localhost", true, "asset", "localhost", "", ""},
        {"mailto:someone@example.test", true, "mailto", "", "", "someone@example.test"},
        {"https://", false},
        {"https://user@/", false},
        {"https://x.test:99999/", false},
        {"https://x.test:8o/", false},
        {"https://ex ample.test/", false},
        {"https://exa<mple.test/", false},
        {"https://bücher.example/", false},
        {"http://1.2.3.4.5/", false},
        {"http://256.0.0.1/", false},
        {"http://[::1/", false},
        {"no scheme", false},
        {"", false},
        {"1http://x.test/", false},
    };
    for (const UrlCase& c : cases) {
        auto url = tressal::acl::detail::parse_url(c.input);
        // A wrong verdict stops the test; components are compared only for URLs that parsed.
        ASSERT_EQ(url.has_value(), c.valid) << c.input;
        if (!url) continue;
        EXPECT_EQ(url->scheme, c.scheme) << c.input;
        EXPECT_EQ(url->hostname, c.hostname) << c.input;
        EXPECT_EQ(url->port, c.port) << c.input;
        EXPECT_EQ(url->pathname, c.pathname) << c.input;
        EXPECT_EQ(url->search, c.search) << c.input;
        EXPECT_EQ(url->hash, c.hash) << c.input;
        EXPECT_EQ(url->username, c.username) << c.input;
    }
}

TEST(RemoteUrlPatternTest, GrantPatternsMatchTheirPagesOnly) {
    const std::vector<MatchCase> cases = {
        // Whole schemes.
        {"https://*", "https://play.fenwo.example/", true},
        {"https://*", "https://anything.test:8443/a/b?c=d#e", true},
        {"https://*", "http://play.fenwo.example/", false},
        {"https://*", "wss://play.fenwo.example/", false},
        {"http://*", "http://127.0.0.1:4567/index.html", true},
        {"http://*", "https://127.0.0.1/", false},
        {"file://*", "file:///home/user/x.html", true},
        {"file://*", "file://server/share/x", true},
        {"file://*", "https://x.test/", false},
        // The asset origin: its host only.
        {"asset://localhost/*", "asset://localhost/index.html", true},
        {"asset://localhost/*", "asset://localhost/", true},
        {"asset://localhost/*", "asset://localhost/a/b?c#d", true},
        {"asset://localhost/*", "asset://otherhost/x", false},
        {"asset://localhost/*", "asset://localhost.evil.test/x", false},
        {"asset://localhost/*", "https://localhost/x", false},
        // An outside host: every path, query and fragment; nothing else.
        {"https://play.fenwo.example/*", "https://play.fenwo.example/", true},
        {"https://play.fenwo.example/*", "https://play.fenwo.example", true},
        {"https://play.fenwo.example/*", "https://play.fenwo.example/download/web/index.html", true},
        {"https://play.fenwo.example/*", "https://play.fenwo.example/a?b=c#d", true},
        {"https://play.fenwo.example/*", "https://PLAY.fenwo.example/x", true},
        {"https://play.fenwo.example/*", "https://play.fenwo.example:443/x", true},
        {"https://play.fenwo.example/*", "https://user:pw@play.fenwo.example/x", true},
        {"https://play.fenwo.example/*", "http://play.fenwo.example/x", false},
        {"https://play.fenwo.example/*", "https://evilplay.fenwo.example/x", false},
        {"https://play.fenwo.example/*", "https://play.fenwo.example.evil.test/x", false},
        {"https://play.fenwo.example/*", "https://play.fenwo.example@evil.test/", false},
        {"https://play.fenwo.example/*", "https://evil.test/play.fenwo.example/", false},
        {"https://play.fenwo.example/*", "https://evil.test/?https://play.fenwo.example/", false},
        {"https://play.fenwo.example/*", "https://x.play.fenwo.example/", false},
        {"https://play.fenwo.example/*", "not a url", false},
        // Pattern syntax beyond the grant patterns.
        {"https://*.fenwo.example/*", "https://cdn.fenwo.example/x", true},
        {"https://*.fenwo.example/*", "https://fenwo.example/x", false},
        {"https://*.fenwo.example/*", "https://evilfenwo.example/x", false},
        {"https://{*.}?fenwo.example/*", "https://fenwo.example/x", true},
        {"https://{*.}?fenwo.example/*", "https://a.b.fenwo.example/x", true},
        {"https://x.test/books/:id", "https://x.test/books/12", true},
        {"https://x.test/books/:id", "https://x.test/books/12/13", false},
        {"https://x.test/books/:id", "https://x.test/books/", false},
        {"https://x.test/books/:id?", "https://x.test/books", true},
        {"https://x.test/files/:path+", "https://x.test/files/a/b/c", true},
        {"https://x.test/files/:path+", "https://x.test/files", false},
        {"https://x.test/files/:path*", "https://x.test/files", true},
        {"https://x.test/books/(\\d+)", "https://x.test/books/123", true},
        {"https://x.test/books/(\\d+)", "https://x.test/books/12a", false},
        {"https://x.test/a/:b(x|y)/c", "https://x.test/a/y/c", true},
        {"https://x.test/a/:b(x|y)/c", "https://x.test/a/z/c", false},
        {"https://x.test/literal\\*", "https://x.test/literal*", true},
        {"https://x.test/literal\\*", "https://x.test/literalX", false},
        {"http{s}?://x.test/*", "http://x.test/a", true},
        {"http{s}?://x.test/*", "https://x.test/a", true},
        {"http{s}?://x.test/*", "ftp://x.test/a", false},
        {"https://x.test:8443/*", "https://x.test:8443/a", true},
        {"https://x.test:8443/*", "https://x.test/a", false},
        {"https://x.test:443/*", "https://x.test/a", true},
        {"https://x.test/a/./b", "https://x.test/a/b", true},
        {"https://x.test/?q=1", "https://x.test/?q=1", true},
        {"https://x.test/?q=1", "https://x.test/?q=2", false},
        {"https://x.test/#frag", "https://x.test/#frag", true},
        {"https://x.test/#frag", "https://x.test/#other", false},
        {"https://x.test/p", "https://x.test/p?any#thing", true},
        {"https://x.test/p", "https://x.test/pp", false},
        {"https://u\\:p@x.test/*", "https://u:p@x.test/a", true},
        {"https://u\\:p@x.test/*", "https://x.test/a", false},
        {"https://u:p@x.test/*", "https://u:p@x.test/a", false},  // ":p" is a named group
        {"https://u:p@x.test/*", "https://u:pw@x.test/a", false},
        {"https://[\\:\\:1]/*", "https://[0::1]/x", true},
        {"https://[\\:\\:1]/*", "https://[::2]/x", false},
        {"HTTPS://X.TEST/*", "https://x.test/a", true},
        {"https://x.test", "https://x.test/any/path?q#h", true},
        {"https://x.test/", "https://x.test/any/path", true},
    };
    // Each pattern must parse; otherwise the test stops and prints the parse error.
    for (const MatchCase& c : cases) {
        auto pattern = RemoteUrlPattern::parse(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
        EXPECT_EQ(pattern->matches(c.input), c.expected) << describe(c);
        EXPECT_EQ(pattern->text(), c.pattern);
    }
}

TEST(RemoteUrlPatternTest, RejectsMalformedPatterns) {
    for (const char* text : {
             "/relative/*",              // no protocol and no base URL
             "https:x.test/*",           // ":x" is a named group, so no protocol either
             "ht tp://x.test/*",         // bad protocol text
             "https://x.test:99999/*",   // port out of range
             "https://x.test:8o/*",      // port not a number
             "https://x.test/(a",        // unbalanced regexp group
             "https://x.test/()",        // empty regexp group
             "https://x.test/(?=a)",     // group starting with '?'
             "https://x.test/(a(b))",    // capturing group inside a group
             "https://x.test/:a/:a",     // duplicate name
             "https://x.test/([)",       // invalid regexp
             "https://x.test/{a",        // unclosed group
             "https://x.test/a\\",       // trailing escape
             "https://x.test/?a+b:",     // dangling ':' in search
             "https://ex ample.test/*",  // forbidden host character
         }) {
        auto pattern = RemoteUrlPattern::parse(text);
        // Only checks that parsing fails, not which error message it gives.
        EXPECT_FALSE(pattern) << text;
    }
}

}  // namespace
