// Any bytes as a patch, its source and its listed result size, through the applier as the
// update feeds it (into a real side file, in pieces). Besides the sanitizers' findings: no byte
// past the listed size reaches the side file or the observer, after any piece; the side file
// holds exactly what the applier counts as written; a patch that passes made exactly the
// listed size; and after a failure every later piece fails the same way and writes nothing.
//
// The input: 3 bytes, the listed size (little-endian, below 256 KiB; with the top bit of the
// third byte set, no size is listed and the frame's own bounds the result); 1 byte, the piece
// size (0: the whole patch at once, else that many bytes times 61); 2 bytes, the source's
// length (little-endian, at most what follows); the source; the patch. The corpus: MakePatch's
// patches between a source of 1,500 random bytes and its next version, good ones and ones whose
// header names more, less or no size or a wide window (as tests/support/PatchFrames.h makes).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "files/folder.h"
#include "files/output_file.h"
#include "patch/patch.h"

namespace {

void Require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

// A folder of this run's own in the temporary folder, removed when the run ends.
struct TRunFolder {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("patch_fuzz-" + std::to_string(getpid()));
    TRunFolder() { std::filesystem::create_directories(path); }
    ~TRunFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const TRunFolder& RunFolder() {
    static const TRunFolder folder;
    return folder;
}

std::uint64_t SizeOf(const std::filesystem::path& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) {
        return 0;
    }
    const std::uint32_t sizeField = data[0] | (data[1] << 8) | (data[2] << 16);
    const std::optional<std::uint64_t> listed =
        (sizeField & 0x800000) != 0 ? std::nullopt
                                    : std::optional<std::uint64_t>(sizeField & 0x3FFFF);
    const std::size_t piece = data[3] == 0 ? size : std::size_t{data[3]} * 61;
    const std::size_t sourceLength = std::min<std::size_t>(data[4] | (data[5] << 8), size - 6);
    const std::string_view source(reinterpret_cast<const char*>(data) + 6, sourceLength);
    const std::string_view patch(reinterpret_cast<const char*>(data) + 6 + sourceLength,
                                 size - 6 - sourceLength);

    const std::filesystem::path& folderPath = RunFolder().path;
    std::ofstream(folderPath / "old.bin", std::ios::binary | std::ios::trunc)
        .write(source.data(), static_cast<std::streamsize>(source.size()));
    TFolder folder;
    Require(folder.Open(folderPath.string()).Ok(), "the run's folder cannot be opened");
    TOutputFile target;
    Require(target.Create(folder, "new.bin").Ok(), "no side file");
    const std::filesystem::path side = folderPath / target.SideName();

    // The bound a patch is held to: the listed size, or the one its frame names (within the
    // same limit, so no run writes more than 256 KiB).
    const std::optional<std::uint64_t> bound = listed ? listed : PatchResultSize(patch);
    if (!listed && bound && *bound > 0x3FFFF) {
        return 0;
    }
    TPatchApplier applier;
    TStepResult result = applier.Start(folder, "old.bin", target, listed);
    std::uint64_t observed = 0;
    applier.ObserveResult([&observed](const char*, std::size_t bytes) { observed += bytes; });
    for (std::size_t at = 0; result.Ok() && at < patch.size(); at += piece) {
        result = applier.Feed(patch.substr(at, piece));
        Require(!bound || applier.Written() <= *bound, "more written than the result's size");
        Require(observed == applier.Written(), "the observer saw other bytes than written");
    }
    if (result.Ok()) {
        result = applier.Finish();
    }
    Require(SizeOf(side) == applier.Written(), "the side file holds other bytes than written");
    if (result.Ok()) {
        Require(bound && applier.Written() == *bound, "a patch passed with another size");
    } else {
        const std::uint64_t written = applier.Written();
        const TStepResult again = applier.Feed(patch.substr(0, 1));
        Require(again.Failed() && again.Text() == result.Text(),
                "a failed applier took another piece");
        Require(applier.Written() == written, "a failed applier wrote more");
    }
    target.Abandon();
    return 0;
}
