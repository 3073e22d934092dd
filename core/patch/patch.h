#pragma once

// Binary patches from one version of a file to the next: one zstd frame compressed with the old
// file as its reference prefix (the form of zstd's --patch-from), carrying its content size and
// checksum. Applying one holds the old file and a decoding buffer of at most the new file's size,
// and never writes more than the new file's size. No Qt here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "step_result.h"

class TFolder;
class TOutputFile;

// The largest window a patch may ask for, as a power of two: 27 is 128 MiB, the window of
// files below 128 MiB. Applying one holds the old file (at most the window) and a decoding
// buffer of at most the new file's size, plus about 0.34 MiB (PatchApplyMemory): for a 64 MiB
// build about 128.3 MiB, never more than 256.3 MiB.
inline constexpr int kPatchWindowLogMax = 27;
// The compression level of the maker's patches. Level 9 finds the matches a 64 MiB reference
// offers in seconds; level 19's optimal parser took minutes and lost most of them.
inline constexpr int kPatchLevel = 9;

// Applies a patch that arrives in pieces, writing the result into a side file. The target is
// only written: finishing and committing it is the caller's, after its own checks.
class TPatchApplier {
  public:
    TPatchApplier();
    ~TPatchApplier();
    TPatchApplier(const TPatchApplier&) = delete;
    TPatchApplier& operator=(const TPatchApplier&) = delete;

    // Reads the regular file `sourceName` of `folder` (never through a link) as the patch's
    // reference; `target` must outlive the applier. A source or result larger than the window
    // fails, as no patch within the limit could reach all of it.
    // `resultSize` is the size the result must have: a frame that names another size, or none,
    // or a window wider than PatchWindowLogFor gives these files, is refused before any byte is
    // decoded, and no byte past it is ever written. Without it the frame's own size is the bound
    // (for a caller that has already compared it with PatchResultSize).
    TStepResult Start(const TFolder& folder, const std::string& sourceName, TOutputFile& target,
                      std::optional<std::uint64_t> resultSize = std::nullopt,
                      int windowLogMax = kPatchWindowLogMax);
    // The next piece of the patch. After a failure every later call fails with the same result.
    TStepResult Feed(const char* data, std::size_t size);
    TStepResult Feed(std::string_view bytes) { return Feed(bytes.data(), bytes.size()); }
    // The patch has ended: fails unless its frame was whole and its checksum matched.
    TStepResult Finish();

    // Bytes of the result written to the target so far.
    std::uint64_t Written() const;
    // Sees every piece of the result as it is written, so its hash needs no second read. Set it
    // after Start.
    void ObserveResult(std::function<void(const char* data, std::size_t size)> observer);

  private:
    struct TState;
    std::unique_ptr<TState> state_;
};

// A whole patch at once.
TStepResult ApplyPatch(const TFolder& folder, const std::string& sourceName, std::string_view patch,
                       TOutputFile& target, std::optional<std::uint64_t> resultSize = std::nullopt,
                       int windowLogMax = kPatchWindowLogMax);

// Told how many bytes of the target are compressed so far; returning false stops the patch.
using TPatchProgress = std::function<bool(std::uint64_t done)>;

// The patch that turns `source` into `target`, for the maker's tool. Fails when the two are too
// large for the window limit, or when `progress` stops it.
TResultOf<std::string> MakePatch(std::string_view source, std::string_view target,
                                 int level = kPatchLevel, const TPatchProgress& progress = {});

// The window zstd's --patch-from picks for files of which the larger has `largerSize` bytes:
// the next power of two above it, so the result reaches back across nearly all of the reference.
int PatchWindowLog(std::uint64_t largerSize);

// The window of the patch MakePatch makes from `sourceSize` to `resultSize` bytes, and so the
// widest the applier allows such a patch.
int PatchWindowLogFor(std::uint64_t sourceSize, std::uint64_t resultSize);

// Whether a file of `size` bytes can be either end of a patch MakePatch makes.
bool FitsPatchWindow(std::uint64_t size);

// The most that applying a patch from `sourceSize` to `resultSize` bytes holds: the whole
// source, zstd's decoding buffer for that patch's window and result (at most the result's size)
// and the decoder's own buffers. The applier refuses any frame that would need more.
std::uint64_t PatchApplyMemory(std::uint64_t sourceSize, std::uint64_t resultSize);

// The size of the result a patch's frame header names, from the patch's first bytes (18 are
// always enough); nothing when they are no frame of ours or name no size.
std::optional<std::uint64_t> PatchResultSize(std::string_view patchStart);
