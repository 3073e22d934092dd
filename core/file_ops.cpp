/*
 * Examines and deletes files, and judges names and programs before they are used. The name check
 * works on the text of a relative name: it splits it into components and refuses the whole name
 * for one bad component, by Windows' rules on every platform. The program check follows the
 * offsets in the headers of a Windows executable and compares each extent it finds with the file's
 * size, which reveals a file that was cut short; it doesn't look at what the sections contain.
 */
#include "file_ops.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

#include "folder.h"
#include "paths.h"

namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 characters stay intact.
char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The views point into `name`, which must outlive them.
std::vector<std::string_view> SplitAtSeparators(std::string_view name) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    // Runs one step past the end to close the last component, so there is always at least one. Two
    // separators in a row, or one at the end, give an empty component, which IsSafeComponent
    // refuses.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || IsListedNameSeparator(name[i])) {
            components.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return components;
}

bool HasControlCharacter(std::string_view name) {
    for (const char c : name) {
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and
        // count as control characters.
        if (static_cast<unsigned char>(c) < 32) {
            return true;
        }
    }
    return false;
}

// Windows drops trailing dots and blanks, so "...", ". ." or ".. " may end up as "." or "..".
bool IsDotsAndBlanksOnly(std::string_view component) {
    return component.find_first_not_of(". ") == std::string_view::npos;
}

// "NUL", "con.txt", "COM1 .dll" and the like open a device on Windows, not a file.
bool IsWindowsDeviceName(std::string_view component) {
    // The name counts up to its first dot, without blanks at its end: "COM1 .dll" leaves "COM1".
    std::string stem(component.substr(0, component.find('.')));
    while (!stem.empty() && stem.back() == ' ') {
        stem.pop_back();
    }
    for (char& c : stem) {
        c = AsciiUpper(c);
    }
    static constexpr std::array<std::string_view, 6> kNames{"CON", "PRN",    "AUX",
                                                            "NUL", "CONIN$", "CONOUT$"};
    for (const std::string_view device : kNames) {
        if (stem == device) {
            return true;
        }
    }
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) {
        return false;
    }
    // "COM10" leaves two digits and is no device. The superscripts are compared as strings because
    // each takes two bytes in UTF-8.
    const std::string_view number = std::string_view(stem).substr(3);
    // A digit, or the superscripts one to three that Windows also takes for ports.
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool IsSafeComponent(std::string_view component, bool isLast) {
    if (component.empty() || IsWindowsDeviceName(component)) {
        return false;
    }
    // Inside a name "." changes nothing, but at the end the name would mean a folder. ".." is
    // refused by the rule below.
    if (component == ".") {
        return !isLast;
    }
    return !IsDotsAndBlanksOnly(component);
}

unsigned ReadLittleEndian16(const unsigned char* bytes) {
    return static_cast<unsigned>(bytes[0]) | (static_cast<unsigned>(bytes[1]) << 8);
}

std::uint32_t ReadLittleEndian32(const unsigned char* bytes) {
    // Widened before the shift: a byte of 0x80 or more moved up by 24 bits doesn't fit a signed
    // int.
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) |
           (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// A signed build ends in its certificate table, the one data directory that gives a file offset:
// a signed build cut within it has complete sections and still is not whole.
template <typename TRead>
bool CertificatesInside(const TRead& read, std::uint64_t optionalOffset, unsigned optionalSize,
                        std::uint64_t size) {
    constexpr unsigned kCertificateEntry = 4;
    unsigned char magic[2];
    // True here and below means that there is no certificate table to miss, not that one was
    // found.
    if (optionalSize < 2 || !read(optionalOffset, magic, sizeof magic)) {
        return true;
    }
    const unsigned kind = ReadLittleEndian16(magic);
    // Where the count of data directories and the directories themselves sit, PE32 or PE32+.
    const unsigned countOffset = kind == 0x20B ? 108 : 92;
    const unsigned directories = countOffset + 4;
    unsigned char count[4];
    // Entry 4 exists only if the count is at least 5 and the optional header reaches past it: 96 +
    // 40 = 136 bytes for PE32, 112 + 40 = 152 for PE32+.
    if ((kind != 0x10B && kind != 0x20B) || optionalSize < directories ||
        !read(optionalOffset + countOffset, count, sizeof count) ||
        ReadLittleEndian32(count) <= kCertificateEntry ||
        optionalSize < directories + (kCertificateEntry + 1) * 8) {
        return true;
    }
    unsigned char entry[8];
    if (!read(optionalOffset + directories + kCertificateEntry * 8, entry, sizeof entry)) {
        return false;
    }
    const std::uint64_t offset = ReadLittleEndian32(entry);
    const std::uint64_t length = ReadLittleEndian32(entry + 4);
    return length == 0 || offset + length <= size;
}

}  // namespace

bool FileExists(const std::string& path) {
    std::error_code error;
    // Follows links; a folder, a missing path and a failed query all give false.
    return fs::is_regular_file(PathFromUtf8(path), error);
}

bool DeleteFileAt(const std::string& path) {
    const fs::path file = PathFromUtf8(path);
    std::error_code error;
    // Looks at a link itself and not at its target, so a link that leads nowhere is still found
    // and removed.
    const fs::file_status status = fs::symlink_status(file, error);
    // A missing file counts as deleted. This comes before the look at `error`, which may be set
    // for a missing file too.
    if (status.type() == fs::file_type::not_found) {
        return true;
    }
    if (error || fs::is_directory(status)) {
        return false;
    }
    fs::remove(file, error);
    // The outcome is read from the disk, so a file that something else removed in the meantime
    // also counts as deleted.
    return fs::symlink_status(file, error).type() == fs::file_type::not_found;
}

bool IsSafeRelativeName(const std::string& name) {
    // A separator in front would make the name absolute; on Windows a colon can name a drive
    // ("C:x") or a stream of a file ("a.txt:s").
    if (name.empty() || IsListedNameSeparator(name.front()) || name.find(':') != std::string::npos ||
        HasControlCharacter(name)) {
        return false;
    }
    const std::vector<std::string_view> components = SplitAtSeparators(name);
    if (IsSideFileName(components.back())) {
        return false;
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (!IsSafeComponent(components[i], i + 1 == components.size())) {
            return false;
        }
    }
    return true;
}

bool IsWindowsExecutable(const std::string& path) {
    const fs::path file = PathFromUtf8(path);
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return false;
    }
    const std::uint64_t size = fs::file_size(file, error);
    std::ifstream in(file, std::ios::binary);
    if (error || !in) {
        return false;
    }
    // 64-bit offsets throughout, so no field near 4 GiB can wrap round into the file.
    const auto read = [&in, size](std::uint64_t offset, void* into, std::size_t length) {
        // The bounds are compared first: a read past the end would leave the stream failed, and
        // every later read with it.
        return offset + length <= size && in.seekg(static_cast<std::streamoff>(offset)) &&
               in.read(static_cast<char*>(into), static_cast<std::streamsize>(length));
    };
    unsigned char dos[64];
    if (!read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
        return false;
    }
    // The last four of the 64 bytes hold the offset of the PE header.
    const std::uint64_t peOffset = ReadLittleEndian32(dos + 0x3C);
    // The signature and the 20-byte file header behind it.
    unsigned char pe[24];
    if (!read(peOffset, pe, sizeof pe) || std::memcmp(pe, "PE\0\0", 4) != 0) {
        return false;
    }
    const unsigned sectionCount = ReadLittleEndian16(pe + 6);
    const unsigned optionalSize = ReadLittleEndian16(pe + 20);
    const std::uint64_t optionalOffset = peOffset + sizeof pe;
    // The section table starts behind the optional header, whose length varies and is taken from
    // the file header.
    const std::uint64_t sectionTable = optionalOffset + optionalSize;
    constexpr std::uint64_t kSectionHeaderSize = 40;
    // Tested as a whole before the loop, so a file cut within the table is refused at once.
    if (sectionCount == 0 || sectionTable + sectionCount * kSectionHeaderSize > size) {
        return false;
    }
    for (unsigned i = 0; i < sectionCount; ++i) {
        unsigned char header[kSectionHeaderSize];
        if (!read(sectionTable + i * kSectionHeaderSize, header, sizeof header)) {
            return false;
        }
        const std::uint64_t rawSize = ReadLittleEndian32(header + 16);
        const std::uint64_t rawOffset = ReadLittleEndian32(header + 20);
        // A section without raw data takes no room in the file, so its offset is ignored. One at
        // 0x400 with 0x200 bytes needs a file of at least 0x600.
        if (rawSize > 0 && rawOffset + rawSize > size) {
            return false;
        }
    }
    return CertificatesInside(read, optionalOffset, optionalSize, size);
}
