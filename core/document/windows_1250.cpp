/*
 * Converts between windows-1250 and UTF-8 with one table for both directions: the decoder indexes
 * it by byte, the encoder searches it for the code point that the UTF-8 reader returns. Bytes
 * below 0x80 are the same on both sides and bypass the table. The decoder takes its input in
 * pieces and keeps nothing between calls, so its caller continues from the two lengths it sets;
 * the encoder takes the whole text and gives up at the first character it can't convert.
 */
#include "document/windows_1250.h"

#include <libxml/encoding.h>

#include <cstdint>

namespace {

// The code points of bytes 0x80 to 0xFF; 0 where windows-1250 defines no character.
constexpr std::uint16_t kUpperHalf[128] = {
    0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
    0,      0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 0x88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
    0,      0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 0x98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // 0xA0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // 0xA8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // 0xB0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // 0xB8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // 0xC0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // 0xC8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // 0xD0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // 0xD8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // 0xE0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // 0xE8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // 0xF0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // 0xF8
};

int Utf8Length(std::uint16_t code) {
    return code < 0x80 ? 1 : code < 0x800 ? 2 : 3;
}

// `out` must have room for Utf8Length(code) bytes; nothing is checked here. 0x0160 becomes C5 A0:
// the upper bits give 5, the lower six 0x20.
void PutUtf8(std::uint16_t code, unsigned char* out) {
    if (code < 0x80) {
        out[0] = static_cast<unsigned char>(code);
    } else if (code < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    } else {
        out[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

int DecodeWindows1250(unsigned char* out, int* outlen, const unsigned char* in, int* inlen) {
    int read = 0;
    int written = 0;
    int result = 0;
    while (read < *inlen) {
        const unsigned char byte = in[read];
        const std::uint16_t code = byte < 0x80 ? byte : kUpperHalf[byte - 0x80];
        // Byte 0 is a character of its own, so a zero code means "undefined" only for the other
        // bytes.
        if (code == 0 && byte != 0) {
            result = -2;
            break;
        }
        const int length = Utf8Length(code);
        // A character is written whole or not at all. With two bytes of room left, the three of
        // 0x20AC stay out and its input byte is not counted, so the next call can start with it.
        if (written + length > *outlen) {
            break;
        }
        PutUtf8(code, out + written);
        written += length;
        ++read;
    }
    *inlen = read;
    *outlen = written;
    return result == 0 ? written : result;
}

void RegisterWindows1250Decoder() {
    // libxml2 keeps the handler for the life of the process.
    xmlNewCharEncodingHandler("windows-1250", DecodeWindows1250, nullptr);
    xmlAddEncodingAlias("windows-1250", "cp1250");
}

// `at` must lie inside the text: the lead byte is read before any length is compared.
std::optional<TUtf8Character> ReadUtf8Character(std::string_view text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t smallest = 0;
    if (lead < 0x80) {
        return TUtf8Character{lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        // `smallest` is the least code point that needs this many bytes. C0 80 would decode to 0,
        // which is below 0x80, and is refused further down as an overlong form.
        length = 2, code = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, code = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, code = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    // Compared by subtraction, which can't wrap while `at` is inside the text; this keeps the loop
    // below from reading past the end.
    if (text.size() - at < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte appends six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return std::nullopt;
    }
    return TUtf8Character{code, length};
}

TResultOf<std::string> EncodeWindows1250(std::string_view text) {
    std::string bytes;
    // One character gives one byte, so the text's size is enough and the string doesn't grow
    // again.
    bytes.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<TUtf8Character> character = ReadUtf8Character(text, at);
        if (!character) {
            return TStepResult::Failed("read UTF-8",
                                       "not valid UTF-8 at byte " + std::to_string(at));
        }
        int found = character->code < 0x80 ? static_cast<int>(character->code) : -1;
        // The position in the table is the byte less 0x80: 0x0160 stands at index 10 and so
        // becomes 0x8A. ASCII has its byte already and skips the search.
        for (int index = 0; found < 0 && index < 128; ++index) {
            if (kUpperHalf[index] != 0 && kUpperHalf[index] == character->code) {
                found = 0x80 + index;
            }
        }
        if (found < 0) {
            return TStepResult::Failed(kNoWindows1250Byte,
                                       std::string(text.substr(at, character->length)));
        }
        bytes.push_back(static_cast<char>(found));
        at += character->length;
    }
    return bytes;
}
