// Any bytes as an executable file, read for its installed version and checked as a complete
// Windows executable (sections and certificate table), both through the one header reader.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pe/pe_image.h"
#include "pe/pe_version_reader.h"

namespace {

class TMemoryBytes : public TFileBytes {
  public:
    TMemoryBytes(const std::uint8_t* data, std::size_t size) : TFileBytes(size), data_(data) {}

  private:
    bool ReadInto(std::uint64_t offset, TBytes& bytes) const override {
        std::copy_n(data_ + offset, bytes.size(), bytes.begin());
        return true;
    }

    const std::uint8_t* data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const TMemoryBytes file(data, size);
    static_cast<void>(ReadPeVersionWords(file));
    static_cast<void>(IsCompleteWindowsExecutable(file));
    return 0;
}
