#include "patch.h"

#include <zstd.h>

#include <algorithm>
#include <vector>

#include "folder.h"
#include "output_file.h"
#include "platform/file_bytes.h"
#include "random_access.h"

namespace {

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;
// zstd's smallest window, 1 KiB.
constexpr int kMinWindowLog = 10;
// The magic number and the frame header's descriptor byte.
constexpr std::size_t kHeaderStart = 5;

using TDecoder = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

TStepResult ZstdFailure(const std::string& step, std::size_t code) {
    return TStepResult::Failed(step, ZSTD_getErrorName(code));
}

// A frame of another kind (a skippable frame, another format) or one without the checksum that
// catches a wrong source is no patch of ours.
TStepResult CheckHeaderStart(std::string_view header) {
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

}  // namespace

int PatchWindowLog(std::uint64_t largerSize) {
    int log = 0;
    while (log < 63 && (std::uint64_t{1} << log) <= largerSize) {
        ++log;
    }
    return std::max(log, kMinWindowLog);
}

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
    TStepResult failure = TStepResult::Failed("patch", "not started");

    TStepResult Fail(TStepResult result) {
        failure = result;
        return result;
    }

    // Decodes what `input` holds, writing every full or final piece of output.
    TStepResult Decode(ZSTD_inBuffer& input) {
        for (;;) {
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
                if (observer) {
                    observer(output.data(), out.pos);
                }
            }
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
    state_ = std::make_unique<TState>();
    TState& state = *state_;
    const std::unique_ptr<TFileBytes> file = OpenFileBytesIn(folder, sourceName);
    if (!file) {
        return state.Fail(TStepResult::Failed("patch source", sourceName + " cannot be opened"));
    }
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
    if (const std::size_t set =
            ZSTD_DCtx_setParameter(state.decoder.get(), ZSTD_d_windowLogMax, windowLogMax);
        ZSTD_isError(set)) {
        return state.Fail(ZstdFailure("apply patch", set));
    }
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
