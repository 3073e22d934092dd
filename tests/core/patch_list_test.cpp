/*
 * Checks the text form of a patch list on its way from the update document to the signature.
 * ParsePatchList turns the text into entries or a reason for refusal, PatchListText writes entries
 * that must parse back to the same list, and SignedPatchListText joins the list with the
 * document's name and the otisky text into the bytes to be signed. The last test reads the zaplaty
 * and podpiszaplat elements through ReadUpdateDocument in both of its modes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document/update_document.h"
#include "trust/patch_list.h"

namespace {

// Three different valid hashes, so a source and a result that change places, or a wrong entry,
// show up in a comparison. The third mixes letters with a digit.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kHashC = std::string(63, 'c') + "0";

using TEntries = std::vector<TPatchEntry>;

TEST(PatchList, ReadsEntriesAndRefusesEveryMalformedForm) {
    struct TCase {
        const char* name;
        std::string zaplaty;
        TEntries entries;
        std::string error;  // empty: the list reads
    };
    // A valid entry without its name: source hash, patch size 10, result size 20, result hash.
    // Most rows put a name before it or spoil one of its fields.
    const std::string ab = kHashA + ":10:20:" + kHashB;
    // The reasons name the file concerned, so the rows that expect one of these five call their
    // file "a".
    const std::string form = "the entry of a is not fromHash:patchSize:toSize:toHash";
    const std::string badFrom = "the source hash of a is not 64 lowercase hexadecimal digits";
    const std::string badPatchSize = "the patch size of a is not a size in bytes";
    const std::string badToSize = "the result size of a is not a size in bytes";
    const std::string badTo = "the result hash of a is not 64 lowercase hexadecimal digits";
    // The name ends at the last "=", so "x=y.dll=..." names x=y.dll. White space around ";" is
    // skipped, but an empty entry is refused, even after a final ";". Sizes have at most 18
    // digits: 999999999999999999 reads and 1000000000000000000 does not, though both fit in 64
    // bits. The result may be 0 bytes long. An exact repeat collapses into one entry, while the
    // same name and source with another patch size or result is an error; a second source for the
    // same name is a further entry.
    const std::vector<TCase> cases = {
        {"empty", "", {}, ""},
        {"one", "a.exe=" + ab, {{"a.exe", kHashA, 10, {20, kHashB}}}, ""},
        {"two sources of one file, in order",
         "a=" + kHashC + ":1:20:" + kHashB + " ;\n a=" + ab,
         {{"a", kHashC, 1, {20, kHashB}}, {"a", kHashA, 10, {20, kHashB}}},
         ""},
        {"= inside the name", "x=y.dll=" + ab, {{"x=y.dll", kHashA, 10, {20, kHashB}}}, ""},
        {"quoted name with a blank",
         "\"lib/a b.dll=" + ab + "\"",
         {{"lib/a b.dll", kHashA, 10, {20, kHashB}}},
         ""},
        {"a result of no bytes",
         "a=" + kHashA + ":9:0:" + kHashB,
         {{"a", kHashA, 9, {0, kHashB}}},
         ""},
        {"the largest sizes",
         "a=" + kHashA + ":999999999999999999:999999999999999999:" + kHashB,
         {{"a", kHashA, 999999999999999999u, {999999999999999999u, kHashB}}},
         ""},
        {"twice alike", "a=" + ab + ";a=" + ab, {{"a", kHashA, 10, {20, kHashB}}}, ""},
        {"twice from one source, two patch sizes",
         "a=" + ab + ";a=" + kHashA + ":11:20:" + kHashB,
         {},
         "a has two different patches from one source"},
        {"twice from one source, two results",
         "a=" + ab + ";a=" + kHashA + ":10:20:" + kHashC,
         {},
         "a has two different patches from one source"},
        {"final ;", "a=" + ab + ";", {}, "an entry is empty"},
        {"empty entry between", "a=" + ab + ";;b=" + ab, {}, "an entry is empty"},
        {"no =", "a:" + ab, {}, "the entry \"a:" + ab + "\" has no \"=\""},
        {"empty name", "=" + ab, {}, "an entry has no name"},
        {"the otisky form", "a=20:" + kHashB, {}, form},
        {"three fields", "a=" + kHashA + ":10:20", {}, form},
        {"five fields", "a=" + ab + ":1", {}, form},
        {"uppercase source hash", "a=" + std::string(64, 'A') + ":10:20:" + kHashB, {}, badFrom},
        {"short source hash", "a=" + kHashA.substr(1) + ":10:20:" + kHashB, {}, badFrom},
        {"empty patch size", "a=" + kHashA + "::20:" + kHashB, {}, badPatchSize},
        {"patch size with a leading zero", "a=" + kHashA + ":010:20:" + kHashB, {}, badPatchSize},
        {"patch size with a sign", "a=" + kHashA + ":+10:20:" + kHashB, {}, badPatchSize},
        {"patch size in hex", "a=" + kHashA + ":1a:20:" + kHashB, {}, badPatchSize},
        {"patch size of 19 digits",
         "a=" + kHashA + ":1000000000000000000:20:" + kHashB,
         {},
         badPatchSize},
        {"result size not decimal", "a=" + kHashA + ":10:0x14:" + kHashB, {}, badToSize},
        {"result hash with a non-hex digit",
         "a=" + kHashA + ":10:20:" + std::string(63, 'b') + "g",
         {},
         badTo},
        {"empty result hash", "a=" + kHashA + ":10:20:", {}, badTo},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        const TResultOf<TEntries> list = ParsePatchList(row.zaplaty);
        // Runs for lists that read as well: their failure must have an empty reason.
        EXPECT_EQ(list.Failure().Reason(), row.error);
        if (list.Ok()) {
            EXPECT_TRUE(row.error.empty());
            // Compares the order too, which must be that of the text.
            EXPECT_EQ(*list, row.entries);
        }
    }
}

TEST(PatchList, WrittenListReadsBackWhateverTheNames) {
    // Each name carries something that has a meaning in the list's own syntax, such as a blank,
    // ";", a quote or "=", or letters outside ASCII. The writer has to quote them so that the
    // parser does not split there.
    const TEntries entries = {{"dulmarona.exe", kHashA, 1, {2, kHashB}},
                              {"lib/b c.dll", kHashB, 3, {0, kHashC}},
                              {"x;y.txt", kHashC, 123456789, {5, kHashA}},
                              {"say \"hi\".txt", kHashA, 5, {6, kHashB}},
                              {"k=v.ini", kHashA, 7, {8, kHashA}},
                              {"n\u00E1pov\u011Bda.txt", kHashB, 9, {10, kHashB}}};
    // Only the round trip is fixed here, not how the writer spells a quoted name.
    const TResultOf<TEntries> list = ParsePatchList(PatchListText(entries));
    ASSERT_TRUE(list.Ok()) << list.Failure();
    EXPECT_EQ(*list, entries);
}

TEST(PatchList, SignedTextFramesEachPartWithItsLength) {
    // Each part stands after its label and its length in bytes, so a line break inside a part
    // cannot be taken for the start of the next one. "a=y\nz" counts as 5 with its line break, and
    // the document's name as 26. Without the lengths, different parts could give the same text and
    // so share one signature.
    EXPECT_EQ(SignedPatchListText("dulmaron5/dulmaron5acs.php", "a=1:x", "a=y\nz"),
              "aktualizace-zaplaty-1\n"
              "dokument 26\ndulmaron5/dulmaron5acs.php\n"
              "otisky 5\na=1:x\n"
              "zaplaty 5\na=y\nz\n");
    // The source hash is part of the address, so patches of one file from different sources do not
    // collide.
    EXPECT_EQ(PatchAddress("https://h/dulmaron5/dulmarona.exe", kHashA),
              "https://h/dulmaron5/dulmarona.exe." + kHashA + ".zst");
}

TEST(PatchList, EveryBuildReadsThePatchesAndOnlyKeyedOnesFailOnMarkup) {
    const std::string plain =
        "<?xml version=\"1.0\"?>\n<root><verze>5.1</verze><soubory>a</soubory>"
        "<zaplaty>a=x;b=y</zaplaty><podpiszaplat>c2ln</podpiszaplat></root>";
    for (const TSignedFields fields : {TSignedFields::Ignored, TSignedFields::Read}) {
        // A fresh result for each mode, so that values read in the first pass cannot satisfy the
        // second.
        TNovaverze info;
        ReadUpdateDocument(plain, "verze", info, fields);
        EXPECT_EQ(info.stav, "");
        EXPECT_EQ(info.zaplaty, "a=x;b=y");
        EXPECT_EQ(info.podpiszaplat, "c2ln");
    }
    // The <b/> splits the content of zaplaty into text, element and text, so it is no longer a
    // single text node. podpiszaplat stays well formed.
    const std::string marked =
        "<?xml version=\"1.0\"?>\n<root><verze>5.1</verze><zaplaty>a<b/>c</zaplaty>"
        "<podpiszaplat>c2ln</podpiszaplat></root>";
    TNovaverze unkeyed;
    // With the signed fields ignored, the bad element does not spoil the document: the version
    // still reads. Both patch fields come back empty, including the well-formed podpiszaplat, so a
    // signature does not remain without its list.
    ReadUpdateDocument(marked, "verze", unkeyed, TSignedFields::Ignored);
    EXPECT_EQ(unkeyed.stav, "");
    EXPECT_EQ(unkeyed.verze, "5.1");
    EXPECT_EQ(unkeyed.zaplaty, "");
    EXPECT_EQ(unkeyed.podpiszaplat, "");
    TNovaverze keyed;
    // The same document read for its signed fields fails as a whole, and stav names the element at
    // fault.
    ReadUpdateDocument(marked, "verze", keyed, TSignedFields::Read);
    EXPECT_EQ(keyed.stav, std::string(kNotSignedText) +
                              ": element \"zaplaty\" does not contain a single text node");
}

}  // namespace
