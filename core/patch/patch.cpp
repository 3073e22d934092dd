#include "patch/patch.h"

// The frame header's fields and the decoder's buffer sizes are zstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <vector>

#include "files/folder.h"
#include "files/output_file.h"
#include "files/random_access.h"
#include "platform/file_bytes.h"

namespace {

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;
// zstd's smallest window, 1 KiB.
constexpr int kMinWindowLog = 10;
// The magic number and the frame header's descriptor byte, which give the header's length.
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

TStepResult WindowTooSmall(const std::string& step, const std::string& what) {
    return TStepResult::Failed(step, what + " is larger than the patch window allows");
}

}  // namespace

int PatchWindowLog(std::uint64_t largerSize) {
    int log = 0;
    while (log < 63 && (std::uint64_t{1} << log) <= largerSize) {
        ++log;
    }
    return std::max(log, kMinWindowLog);
}

int PatchWindowLogFor(std::uint64_t sourceSize, std::uint64_t resultSize) {
    return PatchWindowLog(std::max(sourceSize, resultSize));
}

struct TPatchApplier::TState {
    TDecoder decoder{nullptr, &ZSTD_freeDCtx};
    // The reference stays here for the whole frame: zstd reads it in place.
    TBytes source;
    TOutputFile* target = nullptr;
    std::vector<char> output;
    int windowLogMax = kPatchWindowLogMax;
    std::optional<std::uint64_t> listedSize;
    // The frame's header, held until it is whole and checked; only then does zstd see it.
    std::string header;
    std::size_t headerSize = 0;
    bool headerChecked = false;
    // What the frame may make: the listed size, which its header has named.
    std::uint64_t resultSize = 0;
    bool frameDone = false;
    std::uint64_t written = 0;
    std::function<void(const char*, std::size_t)> observer;
    TStepResult failure = TStepResult::Failed("patch", "not started");

    TStepResult Fail(TStepResult result) {
        failure = result;
        return result;
    }

    // Takes header bytes from the front of `data` until the header is whole, then checks it and
    // hands it to zstd.
    TStepResult TakeHeader(const char*& data, std::size_t& size) {
        while (!headerChecked && size > 0) {
            const std::size_t wanted = headerSize == 0 ? kHeaderStart : headerSize;
            const std::size_t take = std::min(size, wanted - header.size());
            header.append(data, take);
            data += take;
            size -= take;
            if (header.size() < wanted) {
                return {};
            }
            if (headerSize == 0) {
                if (TStepResult checked = CheckHeaderStart(header); checked.Failed()) {
                    return Fail(checked);
                }
                const std::size_t length = ZSTD_frameHeaderSize(header.data(), header.size());
                if (ZSTD_isError(length)) {
                    return Fail(ZstdFailure("apply patch", length));
                }
                headerSize = length;
                continue;
            }
            if (TStepResult checked = CheckHeader(); checked.Failed()) {
                return Fail(checked);
            }
            headerChecked = true;
            ZSTD_inBuffer whole{header.data(), header.size(), 0};
            return Decode(whole);
        }
        return {};
    }

    // The frame must name the listed size and want no wider window than its files need, so it
    // can neither write nor hold more than the caller counted on.
    TStepResult CheckHeader() {
        ZSTD_frameHeader frame{};
        if (const std::size_t read = ZSTD_getFrameHeader(&frame, header.data(), header.size());
            ZSTD_isError(read) || read != 0) {
            return TStepResult::Failed(
                "patch", "the frame header cannot be read" +
                             (ZSTD_isError(read) ? ": " + std::string(ZSTD_getErrorName(read))
                                                 : std::string()));
        }
        // The maker's tool always names it; without it nothing but the end of the frame
        // would bound the result.
        if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN) {
            return TStepResult::Failed("patch", "the frame does not name its result's size");
        }
        if (listedSize && frame.frameContentSize != *listedSize) {
            return TStepResult::Failed("patch",
                                       "the frame makes " + std::to_string(frame.frameContentSize) +
                                           " bytes, not the listed " + std::to_string(*listedSize));
        }
        resultSize = frame.frameContentSize;
        const int windowLog = PatchWindowLogFor(source.size(), resultSize);
        if (windowLog > windowLogMax) {
            return WindowTooSmall("patch",
                                  "the result of " + std::to_string(resultSize) + " bytes");
        }
        if (frame.windowSize > (std::uint64_t{1} << windowLog)) {
            return TStepResult::Failed(
                "patch", "the frame asks for a window of " + std::to_string(frame.windowSize) +
                             " bytes, wider than the " +
                             std::to_string(std::uint64_t{1} << windowLog) + " its files need");
        }
        if (const std::size_t set =
                ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, windowLog);
            ZSTD_isError(set)) {
            return ZstdFailure("apply patch", set);
        }
        return {};
    }

    // Decodes what `input` holds, writing every full or final piece of output. zstd is given
    // room for one byte past the result at most, so a frame that makes more fails on that byte
    // before anything of its piece is written.
    TStepResult Decode(ZSTD_inBuffer& input) {
        for (;;) {
            if (frameDone) {
                return input.pos == input.size
                           ? TStepResult{}
                           : Fail(TStepResult::Failed("patch", "bytes after the end of the patch"));
            }
            const std::uint64_t room = resultSize - written;
            ZSTD_outBuffer out{
                output.data(),
                room < output.size() ? static_cast<std::size_t>(room) + 1 : output.size(), 0};
            const std::size_t left = ZSTD_decompressStream(decoder.get(), &out, &input);
            if (ZSTD_isError(left)) {
                return Fail(ZstdFailure("apply patch", left));
            }
            if (out.pos > room) {
                return Fail(TStepResult::Failed(
                    "patch",
                    "the patch makes more than its " + std::to_string(resultSize) + " bytes"));
            }
            if (out.pos > 0) {
                if (TStepResult wrote = target->Write(output.data(), out.pos); wrote.Failed()) {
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
                                 TOutputFile& target, std::optional<std::uint64_t> resultSize,
                                 int windowLogMax) {
    state_ = std::make_unique<TState>();
    TState& state = *state_;
    const std::unique_ptr<TFileBytes> file = OpenFileBytesIn(folder, sourceName);
    if (!file) {
        return state.Fail(TStepResult::Failed("patch source", sourceName + " cannot be opened"));
    }
    if (file->Size() > (std::uint64_t{1} << windowLogMax)) {
        return state.Fail(WindowTooSmall("patch source", sourceName));
    }
    if (resultSize && PatchWindowLogFor(file->Size(), *resultSize) > windowLogMax) {
        return state.Fail(
            WindowTooSmall("patch", "the result of " + std::to_string(*resultSize) + " bytes"));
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
            ZSTD_DCtx_refPrefix(state.decoder.get(), state.source.data(), state.source.size());
        ZSTD_isError(set)) {
        return state.Fail(ZstdFailure("apply patch", set));
    }
    state.output.resize(ZSTD_DStreamOutSize());
    state.target = &target;
    state.windowLogMax = windowLogMax;
    state.listedSize = resultSize;
    state.failure = {};
    return {};
}

TStepResult TPatchApplier::Feed(const char* data, std::size_t size) {
    TState& state = *state_;
    if (state.failure.Failed()) {
        return state.failure;
    }
    if (TStepResult header = state.TakeHeader(data, size); header.Failed() || size == 0) {
        return header;
    }
    ZSTD_inBuffer input{data, size, 0};
    return state.Decode(input);
}

TStepResult TPatchApplier::Finish() {
    TState& state = *state_;
    if (state.failure.Failed()) {
        return state.failure;
    }
    if (!state.frameDone) {
        return state.Fail(TStepResult::Failed("patch", "the patch ends before its frame does"));
    }
    if (state.written != state.resultSize) {
        return state.Fail(TStepResult::Failed(
            "patch", "the patch made " + std::to_string(state.written) + " of its " +
                         std::to_string(state.resultSize) + " bytes"));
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
                       TOutputFile& target, std::optional<std::uint64_t> resultSize,
                       int windowLogMax) {
    TPatchApplier applier;
    if (TStepResult started = applier.Start(folder, sourceName, target, resultSize, windowLogMax);
        started.Failed()) {
        return started;
    }
    if (TStepResult fed = applier.Feed(patch); fed.Failed()) {
        return fed;
    }
    return applier.Finish();
}

bool FitsPatchWindow(std::uint64_t size) {
    return PatchWindowLog(size) <= kPatchWindowLogMax;
}

std::uint64_t PatchApplyMemory(std::uint64_t sourceSize, std::uint64_t resultSize) {
    const int windowLog = std::min(PatchWindowLogFor(sourceSize, resultSize), kPatchWindowLogMax);
    const std::uint64_t decoding =
        ZSTD_decodingBufferSize_min(std::uint64_t{1} << windowLog, resultSize);
    // The decoder's state and input buffer (a block at most), and the applier's output buffer.
    const std::uint64_t buffers =
        ZSTD_estimateDCtxSize() + ZSTD_BLOCKSIZE_MAX + ZSTD_DStreamOutSize();
    return sourceSize + decoding + buffers;
}

std::optional<std::uint64_t> PatchResultSize(std::string_view patchStart) {
    if (patchStart.size() < kHeaderStart || CheckHeaderStart(patchStart).Failed()) {
        return std::nullopt;
    }
    const unsigned long long size = ZSTD_getFrameContentSize(patchStart.data(), patchStart.size());
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR) {
        return std::nullopt;
    }
    return std::uint64_t{size};
}
