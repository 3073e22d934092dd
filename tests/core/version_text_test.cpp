/*
 * Pins down how version texts and the integers within them are read and written, so that two
 * versions can be compared as plain text. Tables of inputs go through NormalizeVersion and
 * ReadInteger, and FormatPadded2 is checked for the two-character padding seen in the normalized
 * items. Expected and given texts pass through one helper that turns visible dots into real
 * blanks, since blanks decide many of the results.
 */
#include <gtest/gtest.h>

#include <string>

#include "UProfiles.h"

namespace {

// A middle dot in the expected texts marks the padding blank, as the version texts show it.
std::string Blanks(const std::string& text) {
    std::string blanks;
    for (std::size_t at = 0; at < text.size(); ++at) {
        // The middle dot is two bytes in UTF-8. With a single byte left, compare looks at that
        // byte alone and finds no match, so the end of the text needs no check of its own.
        if (text.compare(at, 2, "\xC2\xB7") == 0) {
            blanks += ' ';
            // Steps over the second byte of the dot; the loop's own increment takes the first.
            ++at;
        } else {
            blanks += text[at];
        }
    }
    return blanks;
}

TEST(NormalizeVersion, CanonicalForm) {
    struct TCase {
        const char* text;
        const char* normalized;
    };
    const TCase cases[] = {
        {"5.3.12.1", "·5.·3.12.·1"},
        {"5.·3.12.·1", "·5.·3.12.·1"},
        {"5.03.12.01", "·5.·3.12.·1"},
        {"", ""},
        {"·", ""},
        {"5.x", "·5.·0"},
        {"5.3.", "·5.·3.·0"},
        {"5.3.2·beta", "·5.·3.·0"},
        {"1·2.3", "12.·3"},
        {"v5.3", "·0.·3"},
        {"100.2", "100.·2"},
        {"$10.2", "16.·2"},
        {"$FFFFFFFF", "-1"},
        {"0xff.X1F.x0A", "255.31.10"},
        {"$00000000F", "15"},  // leading zeros are not significant
        {"$123456789", "·0"},  // nine significant digits
        {"2147483647.-2147483648", "2147483647.-2147483648"},
        {"2147483648", "·0"},
        {"-2147483649", "·0"},
        {"-5.+7", "-5.·7"},
        {"5..3", "·5.·0.·3"},
        {".5", "·0.·5"},
        {"5·.3", "·5.·3"},  // the only blank goes first, the rest splits as usual
        {"5··.3", "·5.·3"},
        {"5.3·12", "·5.312"},     // the first blank is simply removed
        {"5.3··12", "·5.·3.12"},  // the second blank separates items
        {"\"·7\".8", "·7.·8"},    // a quoted item keeps its leading blank, read as blanks
        {"$", "·0"},
        {"0x", "·0"},
        {"-", "·0"},
        {"12a", "·0"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.text);
        const std::string normalized = NormalizeVersion(Blanks(row.text));
        EXPECT_EQ(normalized, Blanks(row.normalized));
        // A normalized text may be normalized again, though it holds blanks itself: "·5.·3.12.·1"
        // loses its first blank and becomes the second row of the table, which leads back to the
        // same text.
        EXPECT_EQ(NormalizeVersion(normalized), normalized) << "not idempotent";
    }
}

TEST(NormalizeVersion, ThreePartsNeverEqualFour) {
    EXPECT_NE(NormalizeVersion("5.3.12"), NormalizeVersion(Blanks("5.·3.12.·1")));
    EXPECT_NE(NormalizeVersion("5.3.12"), NormalizeVersion("5.3.12.0"));
}

// Blanks may lead but not follow, and a text that is not a number as a whole reads as 0, never as
// its leading digits.
TEST(ReadInteger, SharedRule) {
    struct TCase {
        const char* text;
        std::int32_t value;
    };
    // Hexadecimal covers the full 32 bits and wraps into the negatives, so $FFFFFFFF is -1, while
    // a decimal out of range gives 0. The lowest value is written as -2147483647 - 1 because
    // 2147483648 does not fit an int before the minus applies.
    const TCase cases[] = {
        {"2", 2},
        {"··2", 2},
        {"2·", 0},
        {"2\n", 0},
        {"vysoká", 0},
        {"$A", 10},
        {"-3", -3},
        {"+3", 3},
        {"-$10", -16},
        {"0X1f", 31},
        {"", 0},
        {"·", 0},
        {"1e3", 0},
        {"\t2", 0},
        {"$FFFFFFFF", -1},
        {"007", 7},
        {"$80000000", -2147483647 - 1},
        {"99999999999", 0},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(ReadInteger(Blanks(row.text)), row.value);
    }
}

// Two is a minimum width and the sign counts towards it, so -5 gets no blank.
TEST(FormatPadded2, PadsWithABlankAndNeverCuts) {
    EXPECT_EQ(FormatPadded2(5), " 5");
    EXPECT_EQ(FormatPadded2(0), " 0");
    EXPECT_EQ(FormatPadded2(12), "12");
    EXPECT_EQ(FormatPadded2(123), "123");
    EXPECT_EQ(FormatPadded2(-5), "-5");
    EXPECT_EQ(FormatPadded2(65535), "65535");
}

}  // namespace
