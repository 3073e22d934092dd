#include "patch.h"

// Stable input buffers are an advanced parameter of zstd 1.4 and later.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <vector>

#include "folder.h"
#include "output_file.h"
#include "pe_image.h"
#include "platform/file_bytes.h"

namespace {

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;
// zstd's smallest window, 1 KiB.
constexpr int kMinWindowLog = 10;
// The magic number and the frame header's descriptor byte.
constexpr std::size_t kHeaderStart = 5;
// How much of the target MakePatch hands zstd between two reports of its progress.
constexpr std::size_t kPatchPieceBytes = 1024 * 1024;

using TDecoder = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;
using TEncoder = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;

TStepResult ZstdFailure(const std::string& step, std::size_t code) {
    return TStepResult::Failed(step, ZSTD_getErrorName(code));
}

// A frame of another kind (a skippable frame, another format) or one without the checksum that
// catches a wrong source is no patch of ours.
TStepResult CheckHeaderStart(std::string_view header) {
    // The magic is stored lowest byte first, so the loop goes from index 3 down: bytes 28 B5 2F FD
    // become 0xFD2FB528. The header must hold at least five bytes, which Feed ensures.
    std::uint32_t magic = 0;
    for (int i = 3; i >= 0; --i) {
        magic = (magic << 8) | static_cast<unsigned char>(header[i]);
    }
    if (magic != kFrameMagic) {
        return TStepResult::Failed("patch", "not a zstd frame");
    }
    constexpr unsigned char kChecksumFlag = 0x04;
    if ((static_cast<unsigned char>(header[4]) & kChecksumFlag) == 0) {
        return TStepResult::Failed("patch", "the frame carries no checksum");
    }
    return {};
}

// The window zstd's --patch-from picks: the next power of two above the larger file, so the
// result reaches back across nearly all of the reference.
int PatchWindowLog(std::uint64_t largerSize) {
    // Strictly above the size: 1000 bytes give 10 (1024), but 1024 bytes give 11. A file of 100
    // bytes gives 7, which is raised to the minimum of 10. Stopping at 63 keeps the 64-bit shift
    // defined for huge sizes.
    int log = 0;
    while (log < 63 && (std::uint64_t{1} << log) <= largerSize) {
        ++log;
    }
    return std::max(log, kMinWindowLog);
}

}  // namespace

struct TPatchApplier::TState {
    TDecoder decoder{nullptr, &ZSTD_freeDCtx};
    // The reference stays here for the whole frame: zstd reads it in place.
    TBytes source;
    TOutputFile* target = nullptr;
    std::vector<char> output;
    std::string headerStart;
    bool frameDone = false;
    std::uint64_t written = 0;
    std::function<void(const char*, std::size_t)> observer;
    // Feed and Finish fail with this until Start has gone all the way through.
    TStepResult failure = TStepResult::Failed("patch", "not started");

    TStepResult Fail(TStepResult result) {
        failure = result;
        return result;
    }

    // Decodes what `input` holds, writing every full or final piece of output.
    TStepResult Decode(ZSTD_inBuffer& input) {
        for (;;) {
            // Checked before decoding, because zstd would take bytes after a finished frame as the
            // start of another one. Input that ends exactly with the frame is fine.
            if (frameDone) {
                return input.pos == input.size
                           ? TStepResult{}
                           : Fail(TStepResult::Failed("patch", "bytes after the end of the patch"));
            }
            ZSTD_outBuffer out{output.data(), output.size(), 0};
            const std::size_t left = ZSTD_decompressStream(decoder.get(), &out, &input);
            if (ZSTD_isError(left)) {
                return Fail(ZstdFailure("apply patch", left));
            }
            if (out.pos > 0) {
                if (TStepResult wrote = target->Write(output.data(), out.pos); !wrote) {
                    return Fail(wrote);
                }
                written += out.pos;
                // The observer sees only pieces whose write succeeded, in order, so a running hash
                // follows the target.
                if (observer) {
                    observer(output.data(), out.pos);
                }
            }
            // Zero means the frame is completely decoded and flushed, with its checksum compared;
            // a mismatch would have come back as an error above.
            frameDone = left == 0;
            // A full output buffer may leave more in the decoder even when the input is used up.
            if (input.pos == input.size && out.pos < out.size && !frameDone) {
                return {};
            }
        }
    }
};

TPatchApplier::TPatchApplier() : state_(std::make_unique<TState>()) {}
TPatchApplier::~TPatchApplier() = default;

TStepResult TPatchApplier::Start(const TFolder& folder, const std::string& sourceName,
                                 TOutputFile& target, int windowLogMax) {
    // A fresh state drops everything from an earlier run, including the observer, which therefore
    // has to be set again after each Start.
    state_ = std::make_unique<TState>();
    TState& state = *state_;
    const std::unique_ptr<TFileBytes> file = OpenFileBytesIn(folder, sourceName);
    if (!file) {
        return state.Fail(TStepResult::Failed("patch source", sourceName + " cannot be opened"));
    }
    // With a limit of 27 a source of exactly 134217728 bytes still passes here, although MakePatch
    // refuses that size because PatchWindowLog gives 28.
    if (file->Size() > (std::uint64_t{1} << windowLogMax)) {
        return state.Fail(TStepResult::Failed(
            "patch source", sourceName + " is larger than the patch window allows"));
    }
    std::optional<TBytes> bytes = file->ReadAt(0, static_cast<std::size_t>(file->Size()));
    if (!bytes) {
        return state.Fail(TStepResult::Failed("patch source", sourceName + " cannot be read"));
    }
    state.source = std::move(*bytes);
    state.decoder.reset(ZSTD_createDCtx());
    if (!state.decoder) {
        return state.Fail(TStepResult::Failed("apply patch", "no decoder"));
    }
    // zstd then refuses a frame that asks for a larger window, which bounds the memory a patch can
    // claim.
    if (const std::size_t set =
            ZSTD_DCtx_setParameter(state.decoder.get(), ZSTD_d_windowLogMax, windowLogMax);
        ZSTD_isError(set)) {
        return state.Fail(ZstdFailure("apply patch", set));
    }
    // The prefix holds for one frame only, which is all a patch has. It must be the same bytes the
    // encoder used, or the result is wrong and the checksum catches it.
    if (const std::size_t set =
            ZSTD_DCtx_refPrefix(state.decoder.get(), state.source.data(), state.source.size());
        ZSTD_isError(set)) {
        return state.Fail(ZstdFailure("apply patch", set));
    }
    state.output.resize(ZSTD_DStreamOutSize());
    state.target = &target;
    state.failure = {};
    return {};
}

TStepResult TPatchApplier::Feed(const char* data, std::size_t size) {
    TState& state = *state_;
    if (!state.failure) {
        return state.failure;
    }
    // The header's first bytes are checked before zstd sees any of them.
    if (state.headerStart.size() < kHeaderStart) {
        // Pieces may split the header anywhere. With pieces of 3 and 10 bytes, the first call
        // stores 3 and returns; the second takes 2 more, checks and decodes those 5, and leaves 8
        // for the decoding below.
        const std::size_t take = std::min(size, kHeaderStart - state.headerStart.size());
        state.headerStart.append(data, take);
        data += take;
        size -= take;
        if (state.headerStart.size() < kHeaderStart) {
            return {};
        }
        if (TStepResult checked = CheckHeaderStart(state.headerStart); !checked) {
            return state.Fail(checked);
        }
        ZSTD_inBuffer header{state.headerStart.data(), state.headerStart.size(), 0};
        if (TStepResult decoded = state.Decode(header); !decoded) {
            return decoded;
        }
    }
    ZSTD_inBuffer input{data, size, 0};
    return state.Decode(input);
}

TStepResult TPatchApplier::Finish() {
    TState& state = *state_;
    if (!state.failure) {
        return state.failure;
    }
    // Also catches a patch of fewer than five bytes, which Feed accepts without decoding anything.
    if (!state.frameDone) {
        return state.Fail(TStepResult::Failed("patch", "the patch ends before its frame does"));
    }
    return {};
}

std::uint64_t TPatchApplier::Written() const {
    return state_->written;
}

void TPatchApplier::ObserveResult(std::function<void(const char*, std::size_t)> observer) {
    state_->observer = std::move(observer);
}

TStepResult ApplyPatch(const TFolder& folder, const std::string& sourceName, std::string_view patch,
                       TOutputFile& target, int windowLogMax) {
    TPatchApplier applier;
    if (TStepResult started = applier.Start(folder, sourceName, target, windowLogMax); !started) {
        return started;
    }
    if (TStepResult fed = applier.Feed(patch); !fed) {
        return fed;
    }
    return applier.Finish();
}

bool FitsPatchWindow(std::uint64_t size) {
    return PatchWindowLog(size) <= kPatchWindowLogMax;
}

std::optional<std::uint64_t> PatchResultSize(std::string_view patchStart) {
    if (patchStart.size() < kHeaderStart || !CheckHeaderStart(patchStart)) {
        return std::nullopt;
    }
    const unsigned long long size = ZSTD_getFrameContentSize(patchStart.data(), patchStart.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
        return std::nullopt;
    }
    return std::uint64_t{size};
}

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
            return ZstdFailure("make patch", set);
        }
    }
    if (const std::size_t set = ZSTD_CCtx_setPledgedSrcSize(encoder.get(), target.size());
        ZSTD_isError(set)) {
        return ZstdFailure("make patch", set);
    }
    if (const std::size_t set = ZSTD_CCtx_refPrefix(encoder.get(), source.data(), source.size());
        ZSTD_isError(set)) {
        return ZstdFailure("make patch", set);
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
                return ZstdFailure("make patch", left);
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
