// The generated table of escaped code points against the host's ICU, which it
// is made from: a generator or lookup fault shows up here on every code point.
#include "quoted_form.hpp"

#include <gtest/gtest.h>

#include <unicode/uchar.h>

namespace {

bool icu_says_escaped(UChar32 cp) {
    if (cp == 0x20)
        return false;
    if (u_hasBinaryProperty(cp, UCHAR_GRAPHEME_EXTEND))
        return true;
    const auto type = u_charType(cp);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_SURROGATE || type == U_PRIVATE_USE_CHAR ||
           type == U_UNASSIGNED || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
           type == U_SPACE_SEPARATOR;
}

TEST(UnicodeEscapeTable, AgreesWithIcuOnEveryCodePoint) {
    int mismatches = 0;
    for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
        if (plat::detail::needs_unicode_escape(static_cast<char32_t>(cp)) != icu_says_escaped(cp)) {
            if (++mismatches <= 10)
                ADD_FAILURE() << "table and ICU differ at U+" << std::hex << cp;
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
