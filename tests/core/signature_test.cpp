#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SignedDocument.h"
#include "TempDir.h"
#include "signature.h"
#include "signed_update.h"
#include "update_info.h"

namespace {

const std::string kHashA(64, 'a');
const std::string kHashB = Sha256Hex("b");
// Base64 of 32 bytes, as keys are written; what they hold does not matter to the setting.
const std::string kKeyZeros = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKeyOnes = "//////////////////////////////////////////8=";

TEST(Base64, EncodesTheStandardVectors) {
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
    std::string every;
    for (int byte = 0; byte < 256; ++byte) {
        every += static_cast<char>(byte);
    }
    for (std::size_t size = 0; size < 4; ++size) {
        const std::string bytes = every.substr(size);
        EXPECT_EQ(DecodeBase64(EncodeBase64(bytes)), bytes) << size;
    }
}

TEST(Base64, RefusesEveryOtherSpelling) {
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

TEST(Sha256, GivesLowercaseHexWholeOrInPieces) {
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string text(100000, 'x');
    TSha256 hash;
    for (std::size_t at = 0; at < text.size(); at += 997) {
        hash.Add(std::string_view(text).substr(at, 997));
    }
    EXPECT_EQ(hash.FinishHex(), Sha256Hex(text));
    // Finishing starts the hash anew.
    hash.Add("abc");
    EXPECT_EQ(hash.FinishHex(), Sha256Hex("abc"));
}

TEST(Ed25519, OnlyAListedKeyAcceptsTheExactMessage) {
    const TSigningKeyPair signer = MakeSigningKeyPair();
    const TSigningKeyPair other = MakeSigningKeyPair();
    const std::string message = "aktualizace-podpis-1\ndulmaron5\n";
    const std::string signature = SignDetached(signer.secretKey, message);
    ASSERT_EQ(signature.size(), kSignatureBytes);

    EXPECT_TRUE(VerifyDetached({signer.publicKey}, message, signature));
    EXPECT_TRUE(VerifyDetached({other.publicKey, signer.publicKey}, message, signature));
    EXPECT_FALSE(VerifyDetached({other.publicKey}, message, signature));
    EXPECT_FALSE(VerifyDetached({}, message, signature));
    EXPECT_FALSE(VerifyDetached({signer.publicKey}, message + "x", signature));
    EXPECT_FALSE(VerifyDetached({signer.publicKey}, message, signature.substr(1)));
    std::string flipped = signature;
    flipped[63] = static_cast<char>(flipped[63] ^ 0x40);
    EXPECT_FALSE(VerifyDetached({signer.publicKey}, message, flipped));

    EXPECT_EQ(ReadPublicKey(PublicKeyText(signer.publicKey)), signer.publicKey);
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
        const TSigningKeys keys = ParseSigningKeys(row.setting);
        EXPECT_EQ(keys.keys.size(), row.keys);
        EXPECT_EQ(keys.error, row.error);
        EXPECT_EQ(keys.Required(), row.keys > 0 || !row.error.empty());
    }
}

TEST(HashList, ReadsEntriesByTheLastEqualsSign) {
    struct TCase {
        const char* name;
        std::string otisky;
        std::map<std::string, std::string> hashes;
        std::string error;
    };
    const std::vector<TCase> cases = {
        {"empty", "", {}, ""},
        {"one", "a.exe=" + kHashA, {{"a.exe", kHashA}}, ""},
        {"blanks around ;",
         "a.exe=" + kHashA + " ;\n b.dll=" + kHashB,
         {{"a.exe", kHashA}, {"b.dll", kHashB}},
         ""},
        {"= inside the name", "x=y.dll=" + kHashA, {{"x=y.dll", kHashA}}, ""},
        {"quoted name with a blank",
         "\"lib/a b.dll=" + kHashA + "\"",
         {{"lib/a b.dll", kHashA}},
         ""},
        {"twice with one hash", "a=" + kHashA + ";a=" + kHashA, {{"a", kHashA}}, ""},
        {"twice with two hashes",
         "a=" + kHashA + ";a=" + kHashB,
         {},
         "a is listed twice with different hashes"},
        {"names differing in case are two",
         "a=" + kHashA + ";A=" + kHashB,
         {{"a", kHashA}, {"A", kHashB}},
         ""},
        {"final ;", "a=" + kHashA + ";", {}, "an entry is empty"},
        {"empty entry between", "a=" + kHashA + ";;b=" + kHashB, {}, "an entry is empty"},
        {"no =", "a.exe " + kHashA, {}, "the entry \"a.exe\" has no \"=\""},
        {"empty name", "=" + kHashA, {}, "an entry has no name"},
        {"uppercase hex",
         "a=" + std::string(64, 'A'),
         {},
         "the hash of a is not 64 lowercase hexadecimal digits"},
        {"63 digits",
         "a=" + kHashA.substr(1),
         {},
         "the hash of a is not 64 lowercase hexadecimal digits"},
        {"65 digits",
         "a=" + kHashA + "a",
         {},
         "the hash of a is not 64 lowercase hexadecimal digits"},
        {"not hex",
         "a=" + std::string(63, 'a') + "g",
         {},
         "the hash of a is not 64 lowercase hexadecimal digits"},
        {"empty hash", "a=", {}, "the hash of a is not 64 lowercase hexadecimal digits"},
    };
    for (const TCase& row : cases) {
        SCOPED_TRACE(row.name);
        const THashList list = ParseHashList(row.otisky);
        EXPECT_EQ(list.hashes, row.hashes);
        EXPECT_EQ(list.error, row.error);
    }
}

TEST(HashList, WrittenListReadsBackWhateverTheNames) {
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"a.exe", kHashA},          {"lib/b c.dll", kHashB}, {"x;y.txt", kHashA},
        {"say \"hi\".txt", kHashB}, {"k=v.ini", kHashA},     {"n\u00E1pov\u011Bda.txt", kHashB}};
    const THashList list = ParseHashList(HashListText(entries));
    EXPECT_EQ(list.error, "");
    EXPECT_EQ(list.hashes, (std::map<std::string, std::string>(entries.begin(), entries.end())));
}

TEST(ListedFileNames, AreTheNamesTheUpdateFetches) {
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

TEST(SignedUpdateText, JoinsThePartsWithLineBreaks) {
    TProgramProfile dulmaron;
    GetProfile(0, dulmaron);
    TProgramProfile ruvalky;
    GetProfile(1, ruvalky);
    EXPECT_EQ(ServerFolder(dulmaron, 5), "dulmaron5");
    EXPECT_EQ(ServerFolder(ruvalky, 5), "ruv");
    EXPECT_EQ(SignedUpdateText("dulmaron5", "5.3", "a.dll", "a.dll=x"),
              "aktualizace-podpis-1\ndulmaron5\n5.3\na.dll\na.dll=x");
}

// The text of the fenced block that follows `marker` in the page.
std::string ExampleBlock(const std::string& page, const std::string& marker) {
    const std::size_t at = page.find("<!-- " + marker + " -->\n```");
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
    ASSERT_TRUE(publicKey && secret && secret->size() == kSecretKeyBytes);
    TSigningKeys keys;
    keys.keys.push_back(*publicKey);
    const TSigningKeysOverride configured(keys);
    TProgramProfile dulmaron;
    GetProfile(0, dulmaron);

    TNovaverze info;
    ReadUpdateDocument(ExampleBlock(page, "example-document"), VersionNodeName(dulmaron), info);
    ASSERT_EQ(info.stav, "");
    EXPECT_EQ(CheckUpdateSignature(keys, dulmaron, 5, info), "");
    const std::string signedText =
        SignedUpdateText(ServerFolder(dulmaron, 5), info.verze, info.soubory, info.otisky);
    EXPECT_EQ(signedText, ExampleBlock(page, "example-signed-text"));
    EXPECT_EQ(SignedHashOf(info, "dulmarona.exe"), Sha256Hex("MZ new build\n"));
    EXPECT_EQ(SignedHashOf(info, "dulmaron.dll"), Sha256Hex("library\n"));
    EXPECT_EQ(SignedHashOf(info, "lib/n\u00E1pov\u011Bda k verzi.txt"), Sha256Hex("help\n"));

    TSecretKey secretKey;
    std::copy(secret->begin(), secret->end(), secretKey.begin());
    EXPECT_EQ(EncodeBase64(SignDetached(secretKey, signedText)), info.podpis);
    EXPECT_EQ(HashListText({{"dulmarona.exe", Sha256Hex("MZ new build\n")},
                            {"dulmaron.dll", Sha256Hex("library\n")},
                            {"lib/n\u00E1pov\u011Bda k verzi.txt", Sha256Hex("help\n")}}),
              info.otisky);
}

}  // namespace
