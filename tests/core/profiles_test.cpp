/*
 * Pins the table of program profiles and the text rules its lists are read with. The first tests
 * fetch rows through GetProfile into a record of their own, compare them with the expected table
 * and check that filling a used record leaves nothing behind. The next ones hand such records,
 * some with a changed list, to IsMajorAllowed. The last runs SplitDelimitedList over one row for
 * each splitting rule, which are the rules the allowed majors are split by.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UProfiles.h"

namespace {

TEST(ProfileTable, RowsHoldEveryFieldInOrder) {
    // Names outside ASCII are spelled as UTF-8 bytes. In the last row the letter e is written
    // \x65, because a hex escape takes every hex digit that follows it and \x98e would be one
    // escape.
    const std::vector<TProgramProfile> expected = {
        {"Dulmaron", "dulmaron.exe", "dulmarona.exe", "dulmaron.exe.bak", true, "4;5;6;7;8",
         "dulmaron", "dmr", "", "", false, false},
        {"R\xC5\xAFvalky", "ruv.exe", "ruva.exe", "ruv.exe.bak", false, "", "ruv", "ruva", "", "",
         false, true},
        {"Tremby", "tremby.exe", "trembya.exe", "tremby.exe.bak", false, "", "tremby", "tremby", "",
         "verzetremby", true, false},
        {"kvintor3", "kvintor3.exe", "kvintor3a.exe", "kvintor3.bak", false, "", "dulmaron3",
         "kvintor3a", "", "", true, false},
        {"V\xC4\x9Bjoklik", "vk.exe", "vka.exe", "vk.exe.bak", false, "", "vk", "vka", "", "",
         false, true},
        {"\xC5\x98\x65mpl\xC3\xADk3", "remplik.exe", "remplika.exe", "remplik.bak", false, "",
         "remplik3", "remplik3a", "", "", false, false},
    };
    // The loop below indexes expected by the table's own count, so a table that has grown must
    // stop the test here.
    ASSERT_EQ(ProfileCount(), 6);
    for (int index = 0; index < ProfileCount(); ++index) {
        SCOPED_TRACE("row " + std::to_string(index));
        TProgramProfile profile;
        GetProfile(index, profile);
        const TProgramProfile& want = expected[static_cast<std::size_t>(index)];
        EXPECT_EQ(profile.nazev, want.nazev);
        EXPECT_EQ(profile.exe, want.exe);
        EXPECT_EQ(profile.tmpExe, want.tmpExe);
        EXPECT_EQ(profile.bak, want.bak);
        EXPECT_EQ(profile.majorMode, want.majorMode);
        EXPECT_EQ(profile.povoleniMajory, want.povoleniMajory);
        EXPECT_EQ(profile.folderBase, want.folderBase);
        EXPECT_EQ(profile.infoPrefix, want.infoPrefix);
        EXPECT_EQ(profile.jazyk, want.jazyk);
        EXPECT_EQ(profile.verzeUzel, want.verzeUzel);
        EXPECT_EQ(profile.ansiXml, want.ansiXml);
        EXPECT_EQ(profile.jazykSuffix, want.jazykSuffix);
    }
}

TEST(ProfileTable, IndexOutsideTableResetsAFilledRecord) {
    // The valid indexes are 0 to 5, so -1 and 6 are the neighbours on either side.
    for (const int index : {-1, 6, 1000}) {
        SCOPED_TRACE(index);
        TProgramProfile profile;
        GetProfile(2, profile);
        // No row sets jazyk, so it is filled by hand to show that the reset reaches it too.
        profile.jazyk = "de";
        GetProfile(index, profile);
        EXPECT_EQ(profile, TProgramProfile{});
    }
}

TEST(ProfileTable, RefillingLeavesNothingOfThePreviousRow) {
    TProgramProfile profile;
    // Row 2 gives verzeUzel and row 3 does not, so a lookup that wrote only the filled fields
    // would leave verzetremby behind.
    GetProfile(2, profile);
    GetProfile(3, profile);
    EXPECT_EQ(profile.verzeUzel, "");
    TProgramProfile fresh;
    GetProfile(3, fresh);
    EXPECT_EQ(profile, fresh);
}

TEST(MajorVersions, OnlyListedMajorsForMajorModeProfiles) {
    TProgramProfile dulmaron;
    GetProfile(0, dulmaron);
    for (const int major : {4, 5, 6, 7, 8}) {
        EXPECT_TRUE(IsMajorAllowed(dulmaron, major)) << major;
    }
    // 3 and 9 lie just outside the list. -4 would pass if the sign were dropped, and 45 if the
    // separators were.
    for (const int major : {3, 9, 0, 45, -4, 54}) {
        EXPECT_FALSE(IsMajorAllowed(dulmaron, major)) << major;
    }
    for (int index = 1; index < ProfileCount(); ++index) {
        TProgramProfile profile;
        GetProfile(index, profile);
        // Without majorMode the number is not held against a list, so negative and very large ones
        // pass as well.
        for (const int major : {0, 3, 45, -1, 2147483647}) {
            EXPECT_TRUE(IsMajorAllowed(profile, major)) << index << " " << major;
        }
    }
}

TEST(MajorVersions, ListItemsAreSplitAsADelimitedList) {
    TProgramProfile profile;
    GetProfile(0, profile);
    // The profile stays in major mode with another list. Blanks around 10 and quotes around 11 are
    // no part of the items, and -2 is read with its sign.
    profile.povoleniMajory = " 10 ; \"11\";-2;12";
    for (const int major : {10, 11, -2, 12}) {
        EXPECT_TRUE(IsMajorAllowed(profile, major)) << major;
    }
    // 1 begins three of the items, so this fails if items are compared by their start.
    EXPECT_FALSE(IsMajorAllowed(profile, 1));
    profile.povoleniMajory = "";
    // An empty list has no items at all, so no item can be read as 0.
    EXPECT_FALSE(IsMajorAllowed(profile, 0));
}

struct TSplitCase {
    const char* name;
    // A std::string and not a C string, so that the last row can hold a NUL in its middle.
    std::string text;
    char delimiter;
    std::vector<std::string> items;
};

TEST(DelimitedList, SplitsByEveryRule) {
    // Blanks and delimiters differ at the end of the text: "a;" gives a final empty item, "a; "
    // does not. Before a delimiter blanks merge with it, so "a ;b" has two items and not three.
    const std::vector<TSplitCase> cases = {
        {"empty text", "", ';', {}},
        {"blanks only", "  \t ", ';', {}},
        {"single item", "a", ';', {"a"}},
        {"two items", "x.dll;y.dll", ';', {"x.dll", "y.dll"}},
        {"blanks around items", "  x.dll ;  y.dll  ", ';', {"x.dll", "y.dll"}},
        {"blank separates like the delimiter", "a b", ';', {"a", "b"}},
        {"run of blanks is one separator", "a \t\r\n b", ';', {"a", "b"}},
        {"control characters separate",
         "a\x01\x1f"
         "b",
         ';',
         {"a", "b"}},
        {"lone delimiter", ";", ';', {"", ""}},
        {"delimiter at start", ";a", ';', {"", "a"}},
        {"two delimiters", "a;;b", ';', {"a", "", "b"}},
        {"final delimiter", "a;", ';', {"a", ""}},
        {"final delimiter then blanks", "a; ", ';', {"a"}},
        {"blank then delimiter", "a ;b", ';', {"a", "b"}},
        {"quoted item with delimiter and blanks", "\"a; b\";c", ';', {"a; b", "c"}},
        {"doubled quote inside quotes", "\"say \"\"hi\"\"\";x", ';', {"say \"hi\"", "x"}},
        {"empty quoted item", "\"\";a", ';', {"", "a"}},
        {"unclosed quote takes the rest", "a;\"b;c d", ';', {"a", "b;c d"}},
        {"text after closing quote starts an item", "\"a\"b;c", ';', {"a", "b", "c"}},
        {"quote inside unquoted item", "a\"b;c", ';', {"a\"b", "c"}},
        {"other delimiter is text", "a;b", '.', {"a;b"}},
        {"version", "5. 3.12. 1", '.', {"5", "3", "12", "1"}},
        {"version with trailing dot", "5.3.", '.', {"5", "3", ""}},
        {"non-ASCII letters are text", "\xC4\x8D.dll;\xC5\x99", ';', {"\xC4\x8D.dll", "\xC5\x99"}},
        {"NUL ends the text", std::string("a;b\0;c", 6), ';', {"a", "b"}},
    };
    for (const TSplitCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SplitDelimitedList(row.text, row.delimiter), row.items);
    }
}

}  // namespace
