/*
 * Checks the pieces a signed update rests on, from the bottom up: Base64 text, SHA-256 digests,
 * Ed25519 signatures, the key setting, the hash list and the UTC time form. The later tests join
 * them: fields are turned into one text by SignedUpdateText, a key signs it, and
 * CheckUpdateSignature decides on the parsed document, its path and a given time. The last test
 * runs the same chain over the examples of a documentation page. Most tests are tables of rows,
 * with SCOPED_TRACE naming the row that failed. Expected error texts are compared whole, so
 * rewording a message in the code means changing its row here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SignedDocument.h"
#include "TempDir.h"
#include "trust/signature.h"
#include "trust/signed_update.h"
#include "update/update_info.h"

namespace {

// Only its form matters: 64 lowercase hexadecimal digits. The list tests read and compare hashes
// without hashing a file, so kHashA need not be the digest of anything; it only has to differ from
// kHashB.
const std::string kHashA(64, 'a');
const std::string kHashB = Sha256Hex("b");
// Base64 of 32 bytes, as keys are written; what they hold does not matter to the setting.
const std::string kKeyZeros = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKeyOnes = "//////////////////////////////////////////8=";

TEST(Base64, EncodesTheStandardVectors) {
    // The rows end in groups of one, two and three bytes, which give two, one and no padding
    // characters. The last row reaches the two characters that are neither letters nor digits: the
    // bits of FB FF split into 62, 63 and 60, written as "+", "/" and "8".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF", "+/8="},
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(EncodeBase64(bytes), text);
        EXPECT_EQ(DecodeBase64(text), bytes);
    }
    // All 256 byte values, so bytes above 127, negative where char is signed, go through both
    // directions too.
    std::string every;
    for (int byte = 0; byte < 256; ++byte) {
        every += static_cast<char>(byte);
    }
    // Dropping 0 to 3 bytes leaves 256, 255, 254 and 253, whose remainders by three are 1, 0, 2
    // and 1, so every kind of final group is met.
    for (std::size_t size = 0; size < 4; ++size) {
        const std::string bytes = every.substr(size);
        EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes) << size;
    }
}

TEST(Base64, RefusesEveryOtherSpelling) {
    // One byte string has one accepted text, so a decoder that ignores stray bits or blanks fails
    // here. "Zg==" is "f"; in "Zh==" the "h" is 33, binary 100001, whose low four bits belong to
    // no byte and must be zero. The NUL row gives its length of 4, as a string built from the bare
    // literal would end before the NUL.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no padding", "Zg"},
        {"short padding", "Zg="},
        {"too much padding", "Zg==="},
        {"padding alone", "===="},
        {"three padding characters", "Z==="},
        {"padding inside", "Zg==Zm8="},
        {"padding then a character", "Zm=v"},
        {"unused bits set before one =", "Zm9="},
        {"unused bits set before two =", "Zh=="},
        {"URL alphabet", "Zm-_"},
        {"blank inside", "Zm9v Zm9v"},
        {"line break at the end", "Zm9v\n"},
        {"blank in front", " Zm9v"},
        {"NUL", std::string("Zm9\0", 4)},
        {"a byte above ASCII", "Zm9\xC3"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(DecodeBase64(text), std::nullopt);
    }
}

TEST(Sha256, GivesTheStandardVectorsWholeOrInPieces) {
    const std::string million(1000000, 'a');
    // The "two blocks" text is 56 bytes long. SHA-256 adds at least 9 bytes of padding and length,
    // which makes 65, so the end of the message spills into a second 64-byte block.
    const struct {
        const char* name;
        std::string text;
        const char* hex;
    } vectors[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", million,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // Pieces that end inside, at and just past the 64-byte block, and a long odd one.
    const std::size_t pieceSizes[] = {1, 55, 63, 64, 65, 997, 65537};
    for (const auto& vector : vectors) {
        SCOPED_TRACE(vector.name);
        EXPECT_EQ(Sha256Hex(vector.text), vector.hex);
        for (const std::size_t piece : pieceSizes) {
            SCOPED_TRACE(piece);
            TSha256 hash;
            // The empty text never enters this loop, so its row also checks FinishHex on a hash
            // that was given nothing. The last piece may be shorter, since substr stops at the end
            // of the text.
            for (std::size_t at = 0; at < vector.text.size(); at += piece) {
                hash.Add(std::string_view(vector.text).substr(at, piece));
            }
            EXPECT_EQ(hash.FinishHex(), vector.hex);
        }
    }
}

// Past its first 256 KiB a hash runs on a thread of its own: the same digests, whatever the
// pieces.
TEST(Sha256, LongInputsGiveTheirKnownDigestsInAnyPieces) {
    // The values repeat every 251 bytes, a prime, so the repeats do not line up with 64-byte
    // blocks or with pieces sized in powers of two. Blocks hashed out of order would change this
    // digest, while the input made only of "a" could not show it.
    std::string pattern(5 << 20, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<char>(i * 7 % 251);
    }
    const struct {
        const char* name;
        std::string text;
        const char* hex;
    } inputs[] = {
        {"3 MiB of a", std::string(3 << 20, 'a'),
         "6f850bc94ae6f7de14297c01616c36d712d22864497b28a63b81d776b035e656"},
        {"5 MiB of a pattern", pattern,
         "2947aa58ae6f8b514f9a843dc6184f20b37993eac71bc21f3e6f4252a68d59b0"},
    };
    // One piece across the threshold, pieces that reach it exactly, and many small ones.
    const std::size_t pieceSizes[] = {3 << 20, 1 << 20, 256 << 10, 65537, 16384, 4093};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.name);
        EXPECT_EQ(Sha256Hex(input.text), input.hex);
        for (const std::size_t piece : pieceSizes) {
            SCOPED_TRACE(piece);
            TSha256 hash;
            for (std::size_t at = 0; at < input.text.size(); at += piece) {
                hash.Add(std::string_view(input.text).substr(at, piece));
            }
            EXPECT_EQ(hash.FinishHex(), input.hex);
            // The same object again, after its thread has ended.
            hash.Add(input.text);
            EXPECT_EQ(hash.FinishHex(), input.hex);
        }
        // Blocks handed over whole, between pieces added by copy: the order holds.
        for (const std::size_t piece : pieceSizes) {
            SCOPED_TRACE(std::to_string(piece) + " in blocks and pieces");
            TSha256 hash;
            std::vector<char> block;
            // Even turns go through Add and odd ones through AddBlock. With 1 MiB pieces the 5 MiB
            // pattern takes turns 0, 2 and 4 by Add and 1 and 3 by AddBlock; a piece as long as
            // the input takes only Add.
            for (std::size_t at = 0, turn = 0; at < input.text.size(); at += piece, ++turn) {
                const std::string_view part = std::string_view(input.text).substr(at, piece);
                if (turn % 2 == 0) {
                    hash.Add(part);
                    continue;
                }
                block.assign(part.begin(), part.end());
                hash.AddBlock(block);
                // AddBlock must leave the caller's vector empty. The loop fills the same vector
                // again with assign on its next odd turn, so the hash must not depend on what the
                // vector holds after the call.
                EXPECT_TRUE(block.empty());
            }
            EXPECT_EQ(hash.FinishHex(), input.hex);
        }
    }
    // A long hash dropped half-way, or moved while its thread runs, neither hangs nor mixes.
    {
        // The closing brace is the check here: the destructor runs after 5 MiB were added and
        // FinishHex was never called. A destructor that waited for more input would stall the test
        // at this point.
        TSha256 dropped;
        dropped.Add(inputs[1].text);
    }
    TSha256 first;
    // 2 MiB is well past the 256 KiB threshold, so the move happens in the threaded state. The
    // remaining 3 MiB go to the new object, and the digest is right only if both parts reach one
    // hash in order.
    first.Add(std::string_view(inputs[1].text).substr(0, 2 << 20));
    TSha256 moved = std::move(first);
    moved.Add(std::string_view(inputs[1].text).substr(2 << 20));
    EXPECT_EQ(moved.FinishHex(), inputs[1].hex);
}

// The short counterpart of the moves above: these few bytes stay below the threshold. FinishHex
// also resets the object, which is why the second "abc" is not hashed as "abcabc" and the last
// call, with nothing added, gives the digest of the empty text.
TEST(Sha256, StartsAnewAfterFinishingAndMovesWithItsState) {
    TSha256 hash;
    hash.Add("ab");
    TSha256 moved = std::move(hash);
    moved.Add("c");
    EXPECT_EQ(moved.FinishHex(), Sha256Hex("abc"));
    moved.Add("abc");
    EXPECT_EQ(moved.FinishHex(), Sha256Hex("abc"));
    EXPECT_EQ(moved.FinishHex(), Sha256Hex(""));
}

TEST(Ed25519, OnlyAListedKeyAcceptsTheExactMessage) {
    const TSigningKeyPair signer = MakeSigningKeyPair();
    const TSigningKeyPair other = MakeSigningKeyPair();
    const std::string message = "aktualizace-podpis-1\ndulmaron5\n";
    const std::string signature = SignDetached(signer.secretKey, message);
    // Fatal on purpose: the lines below index byte 63 and cut the signature, which needs its full
    // length.
    ASSERT_EQ(signature.size(), kSignatureBytes);

    EXPECT_TRUE(VerifyDetached({signer.publicKey}, message, signature));
    EXPECT_TRUE(VerifyDetached({other.publicKey, signer.publicKey}, message, signature));
    EXPECT_FALSE(VerifyDetached({other.publicKey}, message, signature));
    // An empty key list accepts nothing. Whether a build needs a signature at all is a separate
    // question, answered by SignatureRequired.
    EXPECT_FALSE(VerifyDetached({}, message, signature));
    EXPECT_FALSE(VerifyDetached({signer.publicKey}, message + "x", signature));
    EXPECT_FALSE(VerifyDetached({signer.publicKey}, message, signature.substr(1)));
    std::string flipped = signature;
    // The second half of an Ed25519 signature is a little-endian number below roughly 2^252, so
    // byte 63 is its top byte. Flipping 0x40 there pushes the number out of range, and the
    // signature must fail even though the first 63 bytes are untouched.
    flipped[63] = static_cast<char>(flipped[63] ^ 0x40);
    EXPECT_FALSE(VerifyDetached({signer.publicKey}, message, flipped));

    EXPECT_EQ(ReadPublicKey(PublicKeyText(signer.publicKey)), signer.publicKey);
    // 32 bytes are ten groups of three and two bytes over: 40 characters, then three more and one
    // "=", 44 in all.
    EXPECT_EQ(PublicKeyText(signer.publicKey).size(), 44u);
}

// The same rows as the configure-time check of tests/CMakeLists.txt.
TEST(SigningKeySetting, ReadsKeysOrFailsNeverMeaningNone) {
    const std::string bad = "The update signing keys of this build are malformed: key ";
    struct TCase {
        const char* name;
        std::string setting;
        std::size_t keys;
        std::string error;
    };
    // Items are split at commas and counted from 1, so a final comma makes an empty key 2, while a
    // semicolon leaves one long key 1. One bad item fails the whole setting, and the good keys
    // beside it are not used. The rows of 31 and 33 bytes also come out as 44 characters, so the
    // length of the text alone cannot tell a proper key.
    const std::vector<TCase> cases = {
        {"empty", "", 0, ""},
        {"one", kKeyZeros, 1, ""},
        {"two", kKeyZeros + "," + kKeyOnes, 2, ""},
        {"blanks and tabs around", " \t" + kKeyZeros + " ,\t" + kKeyOnes + " ", 2, ""},
        {"blank alone", " ", 0, bad + "1 is not base64 of 32 bytes"},
        {"final comma", kKeyZeros + ",", 0, bad + "2 is not base64 of 32 bytes"},
        {"first item empty", "," + kKeyZeros, 0, bad + "1 is not base64 of 32 bytes"},
        {"empty item between", kKeyZeros + ",," + kKeyOnes, 0, bad + "2 is not base64 of 32 bytes"},
        {"semicolon", kKeyZeros + ";" + kKeyOnes, 0, bad + "1 is not base64 of 32 bytes"},
        {"blank between keys", kKeyZeros + " " + kKeyOnes, 0, bad + "1 is not base64 of 32 bytes"},
        {"31 bytes", EncodeBase64(std::string(31, 'k')), 0, bad + "1 is not base64 of 32 bytes"},
        {"33 bytes", EncodeBase64(std::string(33, 'k')), 0, bad + "1 is not base64 of 32 bytes"},
        {"unpadded", kKeyZeros.substr(0, 43), 0, bad + "1 is not base64 of 32 bytes"},
        {"unused bits set", kKeyZeros.substr(0, 42) + "B=", 0, bad + "1 is not base64 of 32 bytes"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        const TResultOf<TSigningKeys> keys = ParseSigningKeys(row.setting);
        EXPECT_EQ(keys.Ok() ? keys->keys.size() : 0, row.keys);
        EXPECT_EQ(keys.Failure().Reason(), row.error);
        // Three states are told apart: no keys and no error needs no signature, while both good
        // keys and a malformed setting need one. A typing error in the setting therefore does not
        // turn into a build that accepts unsigned documents.
        EXPECT_EQ(SignatureRequired(keys), row.keys > 0 || !row.error.empty());
    }
}

using TFiles = std::map<std::string, TSignedFile>;

// An entry is name=size:hash. Neither a size nor a hash contains "=", so the last one ends the
// name: "x=y.dll=3:…" is the file "x=y.dll" of 3 bytes.
TEST(HashList, ReadsEntriesByTheLastEqualsSign) {
    struct TCase {
        const char* name;
        std::string otisky;
        TFiles files;
        std::string error;  // empty: the list reads
    };
    const std::string notHex = "the hash of a is not 64 lowercase hexadecimal digits";
    const std::string noSize = "the entry of a does not begin with its size in bytes";
    // A single bad entry fails the whole list. Sizes have at most 18 digits, which always fit 64
    // bits, and no sign or leading zero, so each size has one spelling. A repeated name passes
    // only when size and hash both agree. An unquoted blank ends an entry, which is why "a.exe
    // 1:…" is reported as the entry "a.exe" and names with blanks stand in quotes.
    const std::vector<TCase> cases = {
        {"empty", "", {}, ""},
        {"one", "a.exe=7:" + kHashA, {{"a.exe", {7, kHashA}}}, ""},
        {"blanks around ;",
         "a.exe=0:" + kHashA + " ;\n b.dll=12:" + kHashB,
         {{"a.exe", {0, kHashA}}, {"b.dll", {12, kHashB}}},
         ""},
        {"= inside the name", "x=y.dll=3:" + kHashA, {{"x=y.dll", {3, kHashA}}}, ""},
        {"quoted name with a blank",
         "\"lib/a b.dll=3:" + kHashA + "\"",
         {{"lib/a b.dll", {3, kHashA}}},
         ""},
        {"the largest size",
         "a=999999999999999999:" + kHashA,
         {{"a", {999999999999999999u, kHashA}}},
         ""},
        {"twice alike", "a=1:" + kHashA + ";a=1:" + kHashA, {{"a", {1, kHashA}}}, ""},
        {"twice with two hashes",
         "a=1:" + kHashA + ";a=1:" + kHashB,
         {},
         "a is listed twice with different sizes or hashes"},
        {"twice with two sizes",
         "a=1:" + kHashA + ";a=2:" + kHashA,
         {},
         "a is listed twice with different sizes or hashes"},
        {"names differing in case are two",
         "a=1:" + kHashA + ";A=1:" + kHashB,
         {{"a", {1, kHashA}}, {"A", {1, kHashB}}},
         ""},
        {"final ;", "a=1:" + kHashA + ";", {}, "an entry is empty"},
        {"empty entry between", "a=1:" + kHashA + ";;b=1:" + kHashB, {}, "an entry is empty"},
        {"no =", "a.exe 1:" + kHashA, {}, "the entry \"a.exe\" has no \"=\""},
        {"empty name", "=1:" + kHashA, {}, "an entry has no name"},
        {"no size (the earlier form)", "a=" + kHashA, {}, noSize},
        {"empty size", "a=:" + kHashA, {}, noSize},
        {"size with a sign", "a=+1:" + kHashA, {}, noSize},
        {"size with a leading zero", "a=01:" + kHashA, {}, noSize},
        {"size with a blank", "a=1 :" + kHashA, {}, noSize},
        {"size of 19 digits", "a=1000000000000000000:" + kHashA, {}, noSize},
        {"hash before size", "a=" + kHashA + ":1", {}, noSize},
        {"uppercase hex", "a=1:" + std::string(64, 'A'), {}, notHex},
        {"63 digits", "a=1:" + kHashA.substr(1), {}, notHex},
        {"65 digits", "a=1:" + kHashA + "a", {}, notHex},
        {"not hex", "a=1:" + std::string(63, 'a') + "g", {}, notHex},
        {"empty hash", "a=1:", {}, notHex},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        const TResultOf<TFiles> list = ParseHashList(row.otisky);
        EXPECT_EQ(list.Ok(), row.error.empty());
        EXPECT_EQ(list.Failure().Reason(), row.error);
        // A failed list has no value to read, so it is compared only on success; the expected
        // files of a failing row stay empty and unused.
        if (list.Ok()) {
            EXPECT_EQ(*list, row.files);
        }
    }
}

TEST(HashList, WrittenListReadsBackWhateverTheNames) {
    // The names hold each character that means something in the list, ";", a quote, "=" and a
    // blank, along with letters outside ASCII. HashListText has to quote or escape them so that
    // ParseHashList returns the same names.
    const std::vector<THashEntry> entries = {
        {"a.exe", {1, kHashA}},           {"lib/b c.dll", {0, kHashB}},
        {"x;y.txt", {123456789, kHashA}}, {"say \"hi\".txt", {5, kHashB}},
        {"k=v.ini", {7, kHashA}},         {"n\u00E1pov\u011Bda.txt", {9, kHashB}}};
    const TResultOf<TFiles> list = ParseHashList(HashListText(entries));
    ASSERT_TRUE(list.Ok()) << list.Failure();
    TFiles expected;
    for (const THashEntry& entry : entries) {
        expected.emplace(entry.name, entry.file);
    }
    EXPECT_EQ(*list, expected);
}

TEST(ListedFileNames, AreTheNamesTheUpdateFetches) {
    // A text of two characters names no file, although "a.dll" alone does in the
    // CheckUpdateSignature rows. The row of two accented letters takes four bytes in UTF-8, so it
    // holds the code to counting characters and not bytes. Empty items between or after semicolons
    // are skipped here, whereas ParseHashList refuses them.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"ab", {}},
        {"\u010D\u010F", {}},
        {"a;b", {"a", "b"}},
        {"a.dll; \"b c.dll\"", {"a.dll", "b c.dll"}},
        {"a;;b;", {"a", "b"}},
    };
    for (const auto& [soubory, names] : cases) {
        SCOPED_TRACE(soubory);
        EXPECT_EQ(ListedFileNames(soubory), names);
    }
}

TEST(SignedUpdateText, NamesEachPartWithItsLength) {
    TProgramProfile dulmaron;
    GetProfile(0, dulmaron);
    TProgramProfile ruvalky;
    GetProfile(1, ruvalky);
    // The major version is part of the folder for profile 0 but has no effect for profile 1. A
    // language, when given, is added to the file name of profile 1. The path is part of the signed
    // text, so a change to these names invalidates signatures already made.
    EXPECT_EQ(ServerFolder(dulmaron, 5), "dulmaron5");
    EXPECT_EQ(ServerFolder(ruvalky, 5), "ruv");
    EXPECT_EQ(SignedDocumentPath(dulmaron, 5, "en"), "dulmaron5/dmr5acs.php");
    EXPECT_EQ(SignedDocumentPath(ruvalky, 0, ""), "ruv/ruva.php");
    EXPECT_EQ(SignedDocumentPath(ruvalky, 0, "en"), "ruv/ruvaen.php");
    TNovaverze info;
    info.verze = "5.3";
    info.popis = "Oprava\ntisku";
    info.soubory = "a.dll";
    info.dulezitost = 1;
    info.otisky = "a.dll=x";
    // Each part is its label, its length, a line break, the text and another line break.
    // "Oprava\ntisku" counts 6 + 1 + 5 = 12, its own line break included. The unset platnost is
    // still written, with length 0, so adding one later changes the signed text.
    EXPECT_EQ(SignedUpdateText("dulmaron5/i.php", info),
              "aktualizace-podpis-2\n"
              "dokument 15\ndulmaron5/i.php\n"
              "platnost 0\n\n"
              "verze 3\n5.3\n"
              "dulezitost 1\n1\n"
              "popis 12\nOprava\ntisku\n"
              "soubory 5\na.dll\n"
              "otisky 7\na.dll=x\n");
}

// Texts that once signed the same, when a line break could move from one part to the next.
TEST(SignedUpdateText, NoPartCanTakeTextFromAnother) {
    // Joined by bare line breaks, popis and soubory of a and b give the same text: "Oprava",
    // "soubory 5", "a.dll". The written lengths separate them: 16 and 5 for a, 6 and 15 for b.
    TNovaverze a;
    a.popis = "Oprava\nsoubory 5";
    a.soubory = "a.dll";
    TNovaverze b = a;
    b.popis = "Oprava";
    b.soubory = "soubory 5\na.dll";
    TNovaverze c = a;
    c.verze = "5\ndulezitost 1";
    EXPECT_NE(SignedUpdateText("d", a), SignedUpdateText("d", b));
    EXPECT_NE(SignedUpdateText("d", a), SignedUpdateText("d", c));
    EXPECT_NE(SignedUpdateText("d/x", a), SignedUpdateText("d/y", a));
}

TEST(UtcTime, ReadsOneSpellingOnly) {
    struct TCase {
        const char* text;
        std::optional<std::int64_t> seconds;
    };
    // The row with a one-digit month ends in a blank and the one with a plus sign drops a digit,
    // so both keep the 20 characters of the right form and a check of length alone would pass
    // them. 2028 is a leap year and 2027 is not, and second 60 is refused.
    const TCase cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2027-01-31T12:00:00Z", 1801396800},
        {"2028-02-29T23:59:59Z", 1835481599},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"2027-02-29T00:00:00Z", std::nullopt},
        {"2027-13-01T00:00:00Z", std::nullopt},
        {"2027-01-31T24:00:00Z", std::nullopt},
        {"2027-01-31T12:60:00Z", std::nullopt},
        {"2027-01-31T12:00:60Z", std::nullopt},
        {"2027-01-31T12:00:00", std::nullopt},
        {"2027-01-31T12:00:00+00:00", std::nullopt},
        {"2027-01-31 12:00:00Z", std::nullopt},
        {"2027-01-31t12:00:00z", std::nullopt},
        {"2027-1-31T12:00:00Z ", std::nullopt},
        {"+027-01-31T12:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(ReadUtcTime(row.text), row.seconds);
        // Tests whether a value is present, not whether it is nonzero, so the 1970 row with its 0
        // seconds is written back as well.
        if (row.seconds) {
            EXPECT_EQ(UtcTimeText(*row.seconds), row.text);
        }
    }
}

// What a keyed build decides about one document, the fields the user sees included.
TEST(CheckUpdateSignature, RefusesEveryChangeOfWhatWasSigned) {
    const TSigningKeyPair publisher = MakeSigningKeyPair();
    TSigningKeys keys;
    keys.keys.push_back(publisher.publicKey);
    TProgramProfile ruvalky;
    GetProfile(1, ruvalky);
    const std::string path = SignedDocumentPath(ruvalky, 0, "");
    // The time is passed in as an argument, so the rows on platnost do not depend on the clock of
    // the machine.
    const std::int64_t now = *ReadUtcTime("2027-01-31T12:00:00Z");
    TDocumentFields fields{"5.3.13.0", "Oprava tisku", "a.dll", "1"};
    fields.otisky = HashListFor(ruvalky, "MZ", {{"a.dll", "a"}});
    // Changes in `before` are the publisher's own and get signed; changes in `after` are made to a
    // document already signed. Each call works on its own copy of `fields`, so rows do not affect
    // one another, and an empty function means no change on that side.
    const auto signedAs = [&](const std::function<void(TDocumentFields&)>& before,
                              const std::function<void(TDocumentFields&)>& after) {
        TDocumentFields changed = fields;
        if (before) {
            before(changed);
        }
        SignFields(changed, publisher.secretKey, ruvalky, 0);
        if (after) {
            after(changed);
        }
        return RecordOf(changed);
    };
    const std::string notSigned = std::string(kNotSignedText) + ": ";
    const std::string refused = notSigned + "no key of this build accepts its signature";
    const std::string expired = std::string(kExpiredText) + ": it held until 2027-01-31T11:59:59Z";
    struct TCase {
        const char* name;
        TNovaverze info;
        std::string reason;  // empty: accepted
    };
    // The signature covers the values as read, so "01" for dulezitost, read as the number 1, still
    // passes. A document holds through the very second of its platnost and is refused one second
    // later. A good signature is not enough by itself: the last two rows are signed by the right
    // key and still refused for what their otisky says.
    const TCase cases[] = {
        {"as signed", signedAs({}, {}), ""},
        {"popis changed", signedAs({}, [](auto& f) { f.popis = "Volejte +420 000 000 000"; }),
         refused},
        {"dulezitost changed", signedAs({}, [](auto& f) { f.dulezitost = "2"; }), refused},
        {"dulezitost spelled otherwise reads as the same",
         signedAs({}, [](auto& f) { f.dulezitost = "01"; }), ""},
        {"a size changed",
         signedAs({},
                  [&](auto& f) {
                      f.otisky = HashListFor(ruvalky, "MZ", {{"a.dll", "ab"}});
                  }),
         refused},
        {"platnost added", signedAs({}, [](auto& f) { f.platnost = "2099-01-01T00:00:00Z"; }),
         refused},
        {"platnost removed",
         signedAs([](auto& f) { f.platnost = "2099-01-01T00:00:00Z"; },
                  [](auto& f) { f.platnost.clear(); }),
         refused},
        {"platnost to come", signedAs([](auto& f) { f.platnost = "2027-01-31T12:00:00Z"; }, {}),
         ""},
        {"platnost passed", signedAs([](auto& f) { f.platnost = "2027-01-31T11:59:59Z"; }, {}),
         expired},
        {"platnost not a time", signedAs([](auto& f) { f.platnost = "2027-01-31"; }, {}),
         std::string(kExpiredText) +
             ": its \"platnost\" is not a UTC time such as 2027-01-31T12:00:00Z"},
        {"signed for another language's document",
         [&] {
             TDocumentFields other = fields;
             SignFields(other, publisher.secretKey, ruvalky, 0, "en");
             return RecordOf(other);
         }(),
         refused},
        {"an entry missing",
         signedAs([&](auto& f) { f.otisky = HashListFor(ruvalky, "MZ", {}); }, {}),
         notSigned + "\"otisky\" has no entry for a.dll"},
        {"the earlier form of otisky",
         signedAs([](auto& f) { f.otisky = "ruva.exe=" + std::string(64, 'a'); }, {}),
         notSigned + "in \"otisky\", the entry of ruva.exe does not begin with its size in "
                     "bytes"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        // The path comes from the caller and not from the document. That is how the row signed for
        // "en" fails: its signature was made over another path than the one checked here.
        const TStepResult checked = CheckUpdateSignature(keys, path, ruvalky.tmpExe, row.info, now);
        EXPECT_EQ(checked.Reason(), row.reason);
    }
}

// The text of the fenced block that follows `marker` in the page.
std::string ExampleBlock(const std::string& page, const std::string& marker) {
    const std::size_t at = page.find("<!-- " + marker + " -->\n```");
    // Starts after the line break that ends the opening fence, so a language name behind the fence
    // is skipped. With no marker, npos runs through these searches and start wraps to 0; nothing
    // is cut from the page until the check below has passed.
    const std::size_t start = page.find('\n', page.find("```", at)) + 1;
    const std::size_t end = page.find("\n```", start);
    if (at == std::string::npos || end == std::string::npos) {
        ADD_FAILURE() << "no block " << marker;
        return {};
    }
    return page.substr(start, end - start);
}

TEST(SignedUpdatesPage, ExampleVerifiesAndIsReproducedByteForByte) {
    const std::string page = ReadWholeFile(SIGNED_UPDATES_PAGE);
    const std::optional<TPublicKey> publicKey =
        ReadPublicKey(ExampleBlock(page, "example-public-key"));
    const std::optional<std::string> secret =
        DecodeBase64(ExampleBlock(page, "example-secret-key"));
    // Must stay ahead of the dereferences and of the std::copy below, which writes as many bytes
    // as were decoded into an array of fixed size.
    ASSERT_TRUE(publicKey && secret && secret->size() == kSecretKeyBytes);
    TSigningKeys keys;
    keys.keys.push_back(*publicKey);
    TProgramProfile dulmaron;
    GetProfile(0, dulmaron);
    const std::string path = SignedDocumentPath(dulmaron, 5, "");

    TNovaverze info;
    ReadUpdateDocument(ExampleBlock(page, "example-document"), VersionNodeName(dulmaron), info,
                       TSignedFields::Read);
    ASSERT_EQ(info.stav, "");
    // The page's own platnost serves as the clock, so the example does not expire with the
    // calendar: that second is still accepted, and the next fails in the step "validity".
    const std::int64_t before = *ReadUtcTime(info.platnost);
    EXPECT_TRUE(CheckUpdateSignature(keys, path, dulmaron.tmpExe, info, before).Ok());
    EXPECT_EQ(CheckUpdateSignature(keys, path, dulmaron.tmpExe, info, before + 1).Step(),
              "validity");
    // The page's block ends with the text's last line feed, which the fence takes.
    const std::string signedText = SignedUpdateText(path, info);
    EXPECT_EQ(signedText, ExampleBlock(page, "example-signed-text") + "\n");
    const auto signedFile = [](const std::string& content) {
        return TSignedFile{content.size(), Sha256Hex(content)};
    };
    EXPECT_EQ(SignedFileOf(info, "dulmarona.exe"), signedFile("MZ new build\n"));
    EXPECT_EQ(SignedFileOf(info, "dulmaron.dll"), signedFile("library\n"));
    EXPECT_EQ(SignedFileOf(info, "lib/n\u00E1pov\u011Bda k verzi.txt"), signedFile("help\n"));

    TSecretKey secretKey;
    std::copy(secret->begin(), secret->end(), secretKey.begin());
    // Ed25519 signing is deterministic: the same key and text give the same 64 bytes, so the
    // page's signature can be compared exactly.
    EXPECT_EQ(EncodeBase64(SignDetached(secretKey, signedText)), info.podpis);
    // Compared as text, so the entries must stand in the page's order, unlike lists read into a
    // map.
    EXPECT_EQ(HashListText({{"dulmarona.exe", signedFile("MZ new build\n")},
                            {"dulmaron.dll", signedFile("library\n")},
                            {"lib/n\u00E1pov\u011Bda k verzi.txt", signedFile("help\n")}}),
              info.otisky);
}

}  // namespace
