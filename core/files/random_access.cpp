#include "files/random_access.h"

std::optional<TBytes> TFileBytes::ReadAt(std::uint64_t offset, std::size_t length) const {
    if (offset > size_ || length > size_ - offset) {
        return std::nullopt;
    }
    TBytes bytes(length);
    if (!ReadInto(offset, bytes)) {
        return std::nullopt;
    }
    return bytes;
}
