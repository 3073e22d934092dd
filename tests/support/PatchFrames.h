#pragma once

// Hostile patches made from good ones: the same blocks under a frame header that names another
// result size, none, or another window (the header's layout is zstd's frame format). The
// checksum covers the content alone, so such a frame still decodes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The length of the frame header at the start of `frame`.
inline std::size_t FrameHeaderLength(const std::string& frame) {
    const auto descriptor = static_cast<unsigned char>(frame.at(4));
    const unsigned sizeFlag = descriptor >> 6;
    const bool singleSegment = (descriptor & 0x20) != 0;
    const std::size_t dictionaryBytes[] = {0, 1, 2, 4};
    const std::size_t sizeBytes[] = {singleSegment ? 1u : 0u, 2, 4, 8};
    return 4 + 1 + (singleSegment ? 0 : 1) + dictionaryBytes[descriptor & 3] + sizeBytes[sizeFlag];
}

// `frame`'s blocks under a header with a window of 2^windowLog bytes that names `contentSize`
// (8 bytes) or no size at all; the checksum flag stays.
inline std::string Reframed(const std::string& frame, std::optional<std::uint64_t> contentSize,
                            int windowLog) {
    std::string header = frame.substr(0, 4);
    const unsigned char checksum = static_cast<unsigned char>(frame.at(4)) & 0x04;
    header += static_cast<char>((contentSize ? 0xC0 : 0x00) | checksum);
    header += static_cast<char>((windowLog - 10) << 3);
    if (contentSize) {
        for (int byte = 0; byte < 8; ++byte) {
            header += static_cast<char>((*contentSize >> (8 * byte)) & 0xFF);
        }
    }
    return header + frame.substr(FrameHeaderLength(frame));
}
