#pragma once

// Our own decoder of windows-1250 for libxml2. Windows builds of libxml2 come without iconv, and
// one table serves every platform the same way. No Qt here.

// Registers the decoder under "windows-1250" (alias "cp1250"); libxml2 then prefers it to
// iconv. Call before the first document is parsed.
void RegisterWindows1250Decoder();

// libxml2's input function: decodes `*inlen` bytes of windows-1250 into at most `*outlen` bytes
// of UTF-8 and sets both to what was used. Returns the UTF-8 length, or -2 at a byte that
// windows-1250 leaves undefined (*inlen then counts the bytes before it).
int DecodeWindows1250(unsigned char* out, int* outlen, const unsigned char* in, int* inlen);
