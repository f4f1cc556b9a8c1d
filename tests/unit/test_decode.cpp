// The WHATWG decoders: expected texts follow the Encoding Standard's algorithms
// and index files, worked out by hand for each case.
#include <plat/decode.hpp>
#include <plat/utf8.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using plat::Encoding;

// One decoder case: the encoding, the input bytes, the expected UTF-8 text and the reason printed
// on failure.
struct Case {
    Encoding encoding;
    std::vector<std::uint8_t> bytes;
    std::string expected;  // UTF-8
    const char* why;
};

// Gives the encoding's name for failure messages, or "?" for a value outside the four listed.
std::string name_of(Encoding e) {
    switch (e) {
    case Encoding::Utf8: return "utf-8";
    case Encoding::Utf16Le: return "utf-16le";
    case Encoding::Utf16Be: return "utf-16be";
    case Encoding::Gbk: return "gbk";
    }
    return "?";
}

// Uppercase hex, each byte followed by a space; for example, {0x41, 0x00} gives "41 00 ". The
// four-byte buffer holds exactly two digits, a space and the NUL.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string s;
    for (auto b : bytes) {
        char buf[4];
        snprintf(buf, sizeof buf, "%02X ", b);
        s += buf;
    }
    return s;
}

// R is placed next to other string literals, so "R R" joins into two replacement characters.
#define R "\xEF\xBF\xBD"  // U+FFFD

// UTF-8 errors follow the maximal-subpart rule. In {E0, 80, 80}, E0 accepts only A0..BF next, so
// E0 alone becomes one R and each 80 becomes its own R, giving three in all, whereas {E0, A0} is a
// single cut-off sequence and gives one R. GB18030 four-byte pointers are ((b1-0x81)*10 +
// (b2-0x30))*1260 + (b3-0x81)*10 + (b4-0x30). For example, E3 32 9A 35 gives 982*1260 + 25*10 + 5
// = 1237575.
const Case k_cases[] = {
    // UTF-8 decoder.
    {Encoding::Utf8, {}, "", "empty input"},
    {Encoding::Utf8, {0x41, 0x00, 0x7F}, std::string("A\0\x7F", 3), "ASCII and NUL pass"},
    {Encoding::Utf8, {0xC2, 0xA9}, "\u00A9", "two bytes"},
    {Encoding::Utf8, {0xE2, 0x82, 0xAC}, "\u20AC", "three bytes"},
    {Encoding::Utf8, {0xF0, 0x9F, 0x98, 0x80}, "\U0001F600", "four bytes"},
    {Encoding::Utf8, {0xE0, 0xA0, 0x80}, "\u0800", "lowest three-byte"},
    {Encoding::Utf8, {0xED, 0x9F, 0xBF}, "\uD7FF", "below surrogates"},
    {Encoding::Utf8, {0xEE, 0x80, 0x80}, "\uE000", "above surrogates"},
    {Encoding::Utf8, {0xF4, 0x8F, 0xBF, 0xBF}, "\U0010FFFF", "highest code point"},
    {Encoding::Utf8, {0x80}, R, "lone continuation"},
    {Encoding::Utf8, {0xBF, 0x41}, R "A", "lone continuation then ASCII"},
    {Encoding::Utf8, {0xC0, 0x80}, R R, "C0 is never a lead"},
    {Encoding::Utf8, {0xC1, 0xBF}, R R, "C1 is never a lead"},
    {Encoding::Utf8, {0xC2}, R, "truncated at end"},
    {Encoding::Utf8, {0xC2, 0x41}, R "A", "broken byte is read again"},
    {Encoding::Utf8, {0xE0, 0x80, 0x80}, R R R, "overlong three-byte: E0 needs A0..BF"},
    {Encoding::Utf8, {0xE0, 0xA0}, R, "truncated three-byte is one error"},
    {Encoding::Utf8, {0xED, 0xA0, 0x80}, R R R, "surrogate D800 encoded"},
    {Encoding::Utf8, {0xF0, 0x80, 0x80, 0x80}, R R R R, "overlong four-byte: F0 needs 90..BF"},
    {Encoding::Utf8, {0xF0, 0x90, 0x80}, R, "truncated four-byte is one error"},
    {Encoding::Utf8, {0xF0, 0x90, 0x80, 0x41}, R "A", "maximal subpart then ASCII"},
    {Encoding::Utf8, {0xF4, 0x90, 0x80, 0x80}, R R R R, "above U+10FFFF: F4 needs 80..8F"},
    {Encoding::Utf8, {0xF5, 0x80, 0x80, 0x80}, R R R R, "F5 is never a lead"},
    {Encoding::Utf8, {0xFE, 0xFF}, R R, "FE and FF"},
    {Encoding::Utf8, {0xE1, 0x80, 0xE1, 0x80, 0x80}, R "\u1000", "a lead ends the previous sequence"},
    {Encoding::Utf8, {0xEF, 0xBB, 0xBF, 0x41}, "\uFEFFA", "no mark is dropped by the decoder itself"},

    // UTF-16LE decoder.
    {Encoding::Utf16Le, {}, "", "empty input"},
    {Encoding::Utf16Le, {0x41, 0x00, 0xAC, 0x20}, "A\u20AC", "BMP units"},
    {Encoding::Utf16Le, {0x3D, 0xD8, 0x00, 0xDE}, "\U0001F600", "surrogate pair"},
    {Encoding::Utf16Le, {0x41}, R, "odd single byte"},
    {Encoding::Utf16Le, {0x41, 0x00, 0x42}, "A" R, "odd final byte"},
    {Encoding::Utf16Le, {0x3D, 0xD8}, R, "lone lead surrogate at end"},
    {Encoding::Utf16Le, {0x3D, 0xD8, 0x00}, R, "lead surrogate and odd byte: one error"},
    {Encoding::Utf16Le, {0x3D, 0xD8, 0x41, 0x00}, R "A", "lead surrogate then non-trail"},
    {Encoding::Utf16Le, {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}, R "\U0001F600", "two leads then a trail"},
    {Encoding::Utf16Le, {0x00, 0xDE}, R, "lone trail surrogate"},
    {Encoding::Utf16Le, {0x00, 0xDE, 0x3D, 0xD8, 0x00, 0xDE}, R "\U0001F600", "trail then a pair"},
    {Encoding::Utf16Le, {0x00, 0x00}, std::string("\0", 1), "NUL unit"},
    {Encoding::Utf16Le, {0xFF, 0xFE, 0x41, 0x00}, "\uFEFFA", "no mark is dropped by the decoder itself"},

    // UTF-16BE decoder.
    {Encoding::Utf16Be, {0x00, 0x41, 0x20, 0xAC}, "A\u20AC", "BMP units"},
    {Encoding::Utf16Be, {0xD8, 0x3D, 0xDE, 0x00}, "\U0001F600", "surrogate pair"},
    {Encoding::Utf16Be, {0x00, 0x41, 0x00}, "A" R, "odd final byte"},
    {Encoding::Utf16Be, {0xD8, 0x3D, 0x00, 0x41}, R "A", "lead surrogate then non-trail"},
    {Encoding::Utf16Be, {0xDC, 0x00}, R, "lone trail surrogate"},
    {Encoding::Utf16Be, {0xD8, 0x3D}, R, "lone lead surrogate at end"},

    // gb18030 decoder, used for GBK.
    {Encoding::Gbk, {}, "", "empty input"},
    {Encoding::Gbk, {0x61, 0x7F}, "a\x7F", "ASCII"},
    {Encoding::Gbk, {0xD6, 0xD0, 0xCE, 0xC4}, "\u4E2D\u6587", "two-byte characters"},
    {Encoding::Gbk, {0x80}, "\u20AC", "single byte 0x80 is the euro sign"},
    {Encoding::Gbk, {0xA2, 0xE3}, "\u20AC", "two-byte euro sign"},
    {Encoding::Gbk, {0x81, 0x40}, "\u4E02", "first pointer"},
    {Encoding::Gbk, {0x81, 0x41}, "\u4E04", "second pointer"},
    {Encoding::Gbk, {0xA3, 0xA0}, "\u3000", "A3 A0 maps to U+3000"},
    {Encoding::Gbk, {0xA8, 0xBC}, "\u1E3F", "A8 BC maps to U+1E3F"},
    {Encoding::Gbk, {0xA6, 0xD9}, "\uFE10", "GB18030-2022 mapping of A6 D9"},
    {Encoding::Gbk, {0xFE, 0x59}, "\u9FB4", "GB18030-2022 mapping of FE 59"},
    {Encoding::Gbk, {0xA4, 0xA4, 0xA4, 0xE5}, "\u3044\u3085", "Big5 for the same text reads as other characters"},
    {Encoding::Gbk, {0x81, 0x30, 0x81, 0x30}, "\u0080", "four-byte pointer 0"},
    {Encoding::Gbk, {0x81, 0x30, 0x84, 0x36}, "\u00A5", "four-byte pointer 36, a range start"},
    {Encoding::Gbk, {0x81, 0x35, 0xF4, 0x37}, "\uE7C7", "four-byte pointer 7457"},
    {Encoding::Gbk, {0x84, 0x31, 0xA4, 0x39}, "\uFFFF", "four-byte pointer 39419"},
    {Encoding::Gbk, {0x84, 0x31, 0xA5, 0x30}, R, "four-byte pointer 39420 is unmapped"},
    {Encoding::Gbk, {0x90, 0x30, 0x81, 0x30}, "\U00010000", "four-byte pointer 189000"},
    {Encoding::Gbk, {0xE3, 0x32, 0x9A, 0x35}, "\U0010FFFF", "four-byte pointer 1237575"},
    {Encoding::Gbk, {0xE3, 0x32, 0x9A, 0x36}, R, "four-byte pointer past U+10FFFF"},
    {Encoding::Gbk, {0xFE, 0x39, 0xFE, 0x39}, R, "highest four-byte sequence is unmapped"},
    {Encoding::Gbk, {0xFF}, R, "FF is never a lead"},
    {Encoding::Gbk, {0x81}, R, "lead at end"},
    {Encoding::Gbk, {0x81, 0x30}, R, "two of four at end: one error"},
    {Encoding::Gbk, {0x81, 0x30, 0x81}, R, "three of four at end: one error"},
    {Encoding::Gbk, {0x81, 0x7F}, R "\x7F", "ASCII trail is given back"},
    {Encoding::Gbk, {0x81, 0x20, 0x41}, R " A", "ASCII trail is given back"},
    {Encoding::Gbk, {0x81, 0xFF, 0x41}, R "A", "non-ASCII bad trail is consumed"},
    {Encoding::Gbk, {0x81, 0x30, 0x41}, R "0A", "second and byte are given back"},
    {Encoding::Gbk, {0x81, 0x30, 0xFF}, R "0" R, "second and byte are given back, FF fails again"},
    {Encoding::Gbk, {0x81, 0x30, 0x81, 0x41}, R "0\u4E04", "second, third and byte are given back"},
    {Encoding::Gbk, {0x81, 0x30, 0x81, 0x30, 0x80}, "\u0080\u20AC", "four-byte then single 0x80"},
};

// Every case runs even after a failure, and each failure prints the encoding, the bytes and the
// reason.
TEST(Decode, StandardCases) {
    for (const Case& c : k_cases) {
        EXPECT_EQ(plat::decode_bytes(c.encoding, c.bytes), c.expected)
            << name_of(c.encoding) << " [" << hex(c.bytes) << "]: " << c.why;
    }
}

// Like Case, but the decoder is chosen by a leading mark, and `fallback` is used only when there
// is none.
struct BomCase {
    std::vector<std::uint8_t> bytes;
    Encoding fallback;
    std::string expected;
    const char* why;
};

// A mark overrides the fallback and only the first one is removed; after a UTF-8 mark, GBK bytes
// are read as bad UTF-8. A single byte is never taken as a mark. The UTF-8 mark needs all three
// bytes, so EF BB with a UTF-8 fallback is one cut-off sequence and gives one R.
const BomCase k_bom_cases[] = {
    {{}, Encoding::Gbk, "", "empty output"},
    {{0xEF, 0xBB, 0xBF}, Encoding::Gbk, "", "UTF-8 mark alone"},
    {{0xEF, 0xBB, 0xBF, 0x61, 0x0A}, Encoding::Gbk, "a\n", "UTF-8 mark dropped"},
    {{0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF}, Encoding::Gbk, "\uFEFF", "only the first mark is dropped"},
    {{0xEF, 0xBB, 0xBF, 0xD6, 0xD0}, Encoding::Gbk, R R, "after the UTF-8 mark GBK bytes are malformed UTF-8"},
    {{0xEF, 0xBB}, Encoding::Utf8, R, "two bytes of the UTF-8 mark are no mark"},
    {{0xFF, 0xFE}, Encoding::Gbk, "", "UTF-16LE mark alone"},
    {{0xFF, 0xFE, 0x41, 0x00, 0x0A, 0x00}, Encoding::Gbk, "A\n", "UTF-16LE mark dropped"},
    {{0xFF, 0xFE, 0x41}, Encoding::Gbk, R, "UTF-16LE with an odd byte"},
    {{0xFE, 0xFF}, Encoding::Gbk, "", "UTF-16BE mark alone"},
    {{0xFE, 0xFF, 0x00, 0x41}, Encoding::Gbk, "A", "UTF-16BE mark dropped"},
    {{0xFF}, Encoding::Gbk, R, "one byte: no mark looked for"},
    {{0x80}, Encoding::Gbk, "\u20AC", "one byte decoded as GBK"},
    {{0xFE}, Encoding::Gbk, R, "one byte lead at end"},
    {{0xD6, 0xD0, 0xCE, 0xC4}, Encoding::Gbk, "\u4E2D\u6587", "no mark: fallback GBK"},
    {{0xD6, 0xD0, 0xCE, 0xC4}, Encoding::Utf8, R R R R, "no mark: fallback UTF-8"},
    {{0xE4, 0xB8, 0xAD, 0x0D, 0x0A}, Encoding::Utf8, "\u4E2D\r\n", "UTF-8 without mark, line end kept"},
};

TEST(Decode, ByteOrderMarkRule) {
    for (const BomCase& c : k_bom_cases) {
        EXPECT_EQ(plat::decode_with_bom(c.bytes, c.fallback), c.expected) << "[" << hex(c.bytes) << "]: " << c.why;
    }
}

// Strict UTF-8 check written independently of the decoder.
bool is_valid_utf8(const std::string& s) {
    // The lead byte sets n, the number of continuation bytes, and the bits kept from it. Bytes
    // 80..BF and F8..FF are rejected as leads. For example, C2 A9 gives n = 1 and cp = (0x02 << 6)
    // | 0x29 = 0xA9.
    std::size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        char32_t cp;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        // The last continuation byte is at index i + n, so it must be below size; a lone C2 at i =
        // 0 gives 1 >= 1, which is rejected.
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // min_for[n] is the smallest code point that needs n continuation bytes, so
        // longer-than-needed forms fail; for example, C0 80 gives cp 0, which is below 0x80.
        // Surrogates and values above U+10FFFF are rejected too.
        static const char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// The fixed seed makes every run test the same 2000 inputs, each 0 to 63 bytes long and fed to all
// four decoders. About half the bytes come from the list below. ASSERT stops at the first output
// that is not valid UTF-8 and prints the bytes.
TEST(Decode, AnyInputGivesValidUtf8) {
    std::mt19937 rng(12345);
    const Encoding encodings[] = {Encoding::Utf8, Encoding::Utf16Le, Encoding::Utf16Be, Encoding::Gbk};
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> bytes(rng() % 64);
        // Bias towards the bytes that drive the state machines.
        const std::uint8_t interesting[] = {0x30, 0x39, 0x41, 0x80, 0x81, 0x84, 0xBF, 0xC2, 0xD8,
                                            0xDC, 0xE0, 0xED, 0xF0, 0xF4, 0xFE, 0xFF};
        for (auto& b : bytes)
            b = (rng() % 2) ? interesting[rng() % sizeof interesting] : static_cast<std::uint8_t>(rng());
        for (Encoding e : encodings) {
            std::string text = plat::decode_bytes(e, bytes);
            ASSERT_TRUE(is_valid_utf8(text)) << name_of(e) << " [" << hex(bytes) << "]";
        }
    }
}

// Correct UTF-8, with long ASCII runs on both sides of two-, three- and four-byte characters, must
// come out byte for byte the same.
TEST(Decode, WellFormedUtf8PassesUnchanged) {
    std::string text = "plain ASCII, \u00E9\u4E2D\U0001F600 and more ASCII to cross the eight-byte fast path";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(plat::decode_bytes(Encoding::Utf8, bytes), text);
}

// All 126 × 190 = 23940 lead and trail pairs are tried, with trails 40..FE except 7F. Each must
// decode to exactly one code point, and that code point must not be U+FFFD alone.
TEST(Decode, EveryTwoByteGbkSequenceIsOneCharacter) {
    for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
        for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F)
                continue;
            std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(lead), static_cast<std::uint8_t>(trail)};
            std::string text = plat::decode_bytes(Encoding::Gbk, bytes);
            ASSERT_TRUE(is_valid_utf8(text));
            ASSERT_NE(text, R) << hex(bytes);
            std::size_t code_points = 0;
            // Counts code points by counting the bytes that are not continuation bytes (10xxxxxx).
            for (char c : text)
                code_points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            ASSERT_EQ(code_points, 1u) << hex(bytes);
        }
    }
}

// The encoder every decoder writes through: each length at both of its ends.
TEST(AppendUtf8, EncodesEachLengthBoundary) {
    // Each expected form is checked both ways: it must be encoded from the code point, and decoded
    // back to the same code point.
    const struct {
        char32_t cp;
        std::string expected;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        // The output starts as "x" to show that append_utf8 adds to the string instead of
        // replacing it.
        std::string out = "x";
        plat::append_utf8(out, c.cp);
        EXPECT_EQ(out, "x" + c.expected) << std::hex << static_cast<std::uint32_t>(c.cp);
        char32_t back = 0;
        std::size_t bad = 0;
        // decode_utf8 must use up every byte of the form and write the code point back into
        // `back`.
        EXPECT_EQ(plat::decode_utf8(c.expected, &back, &bad), c.expected.size());
        EXPECT_EQ(back, c.cp);
    }
}

}  // namespace
