#pragma once

// Our own decoder of windows-1250 for libxml2, and its encoder for the documents a publisher
// writes. Windows builds of libxml2 come without iconv, and one table serves every platform the
// same way. No Qt here.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "step_result.h"

// Registers the decoder under "windows-1250" (alias "cp1250"); libxml2 then prefers it to
// iconv. Call before the first document is parsed.
void RegisterWindows1250Decoder();

// libxml2's input function: decodes `*inlen` bytes of windows-1250 into at most `*outlen` bytes
// of UTF-8 and sets both to what was used. Returns the UTF-8 length, or -2 at a byte that
// windows-1250 leaves undefined (*inlen then counts the bytes before it).
int DecodeWindows1250(unsigned char* out, int* outlen, const unsigned char* in, int* inlen);

// The windows-1250 bytes of UTF-8 `text`. Fails when the text is not valid UTF-8, or holds a
// character windows-1250 has no byte for: the step is then kNoWindows1250Byte and the reason
// that character, as UTF-8.
inline constexpr const char* kNoWindows1250Byte = "no windows-1250 byte";
TResultOf<std::string> EncodeWindows1250(std::string_view text);

// The code point of the UTF-8 character at `at`, and its length in bytes; nothing when the bytes
// there are no valid, shortest form of a character below U+110000 (surrogates excluded).
struct TUtf8Character {
    char32_t code = 0;
    std::size_t length = 0;
};
std::optional<TUtf8Character> ReadUtf8Character(std::string_view text, std::size_t at);
