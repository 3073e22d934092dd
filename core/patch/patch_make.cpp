#include "patch/patch.h"

// Stable input buffers are an advanced parameter of zstd 1.4 and later.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

// Apart from the applier, so that only the maker's tool links zstd's compressor.

namespace {

// How much of the target MakePatch hands zstd between two reports of its progress.
constexpr std::size_t kPatchPieceBytes = 1024 * 1024;

using TEncoder = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;

TStepResult ZstdFailure(std::size_t code) {
    return TStepResult::Failed("make patch", ZSTD_getErrorName(code));
}

}  // namespace

TResultOf<std::string> MakePatch(std::string_view source, std::string_view target, int level,
                                 const TPatchProgress& progress) {
    const int windowLog = PatchWindowLog(std::max(source.size(), target.size()));
    if (windowLog > kPatchWindowLogMax) {
        return TStepResult::Failed("make patch", "the files are larger than the patch window");
    }
    TEncoder encoder(ZSTD_createCCtx(), &ZSTD_freeCCtx);
    if (!encoder) {
        return TStepResult::Failed("make patch", "no encoder");
    }
    const std::pair<ZSTD_cParameter, int> settings[] = {
        {ZSTD_c_compressionLevel, level},
        {ZSTD_c_windowLog, windowLog},
        // Long-distance matching finds the old file's runs however far back they lie.
        {ZSTD_c_enableLongDistanceMatching, 1},
        {ZSTD_c_checksumFlag, 1},
        {ZSTD_c_contentSizeFlag, 1},
        // The target is handed over in growing prefixes of one buffer that stays in place, so
        // zstd reads it there instead of copying it into a window buffer of its own.
        {ZSTD_c_stableInBuffer, 1},
    };
    for (const auto& [parameter, value] : settings) {
        if (const std::size_t set = ZSTD_CCtx_setParameter(encoder.get(), parameter, value);
            ZSTD_isError(set)) {
            return ZstdFailure(set);
        }
    }
    if (const std::size_t set = ZSTD_CCtx_setPledgedSrcSize(encoder.get(), target.size());
        ZSTD_isError(set)) {
        return ZstdFailure(set);
    }
    if (const std::size_t set = ZSTD_CCtx_refPrefix(encoder.get(), source.data(), source.size());
        ZSTD_isError(set)) {
        return ZstdFailure(set);
    }
    // The patch grows a piece at a time: a buffer of the worst case would cost the target's
    // size again.
    std::string patch;
    std::vector<char> piece(ZSTD_CStreamOutSize());
    ZSTD_inBuffer input{target.data(), 0, 0};
    for (;;) {
        input.size = std::min(target.size(), input.size + kPatchPieceBytes);
        const ZSTD_EndDirective mode = input.size == target.size() ? ZSTD_e_end : ZSTD_e_continue;
        std::size_t left = 0;
        do {
            ZSTD_outBuffer output{piece.data(), piece.size(), 0};
            left = ZSTD_compressStream2(encoder.get(), &output, &input, mode);
            if (ZSTD_isError(left)) {
                return ZstdFailure(left);
            }
            patch.append(piece.data(), output.pos);
        } while (input.pos < input.size || (mode == ZSTD_e_end && left > 0));
        if (progress && !progress(input.pos)) {
            return TStepResult::Failed("stopped", "interrupted");
        }
        if (mode == ZSTD_e_end) {
            return patch;
        }
    }
}
