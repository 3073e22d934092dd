/*
 * Turns a path into a size, a text, a hash or a run of pieces, with a readable reason when that
 * fails. Each reader passes CheckInputFile first and then opens the file anew, following links.
 * ReadInPieces holds the only loop over the contents; the text and hash readers hand it a lambda
 * that gathers or digests what arrives. No state outlives a call.
 */
#include "input_file.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include "files/paths.h"
#include "platform/file_bytes.h"
#include "trust/signature.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPieceBytes = 1024 * 1024;

}  // namespace

TStepResult CheckInputFile(const std::string& path) {
    std::error_code error;
    const fs::file_status status = fs::status(PathFromUtf8(path), error);
    // Tested before the error code, which status() may set for a missing file too; the other way
    // round, a missing file could get the vaguer reason.
    if (status.type() == fs::file_type::not_found) {
        return TStepResult::Failed("open", "no such file");
    }
    if (error) {
        return TStepResult::Failed("open", "cannot be read (" + error.message() + ")");
    }
    if (status.type() == fs::file_type::directory) {
        return TStepResult::Failed("open", "a folder, not a file");
    }
    if (status.type() != fs::file_type::regular) {
        return TStepResult::Failed("open", "not a regular file");
    }
    // This only tries the opening: the handle is dropped at once, so a caller that wants the bytes
    // opens the file again and tests that result itself.
    if (!OpenFileBytes(path, TLinkRule::Follow)) {
        return TStepResult::Failed("open", "cannot be opened for reading");
    }
    return {};
}

TResultOf<std::uint64_t> InputFileSize(const std::string& path) {
    if (TStepResult checked = CheckInputFile(path); checked.Failed()) {
        return checked;
    }
    const std::unique_ptr<TFileBytes> file = OpenFileBytes(path, TLinkRule::Follow);
    if (!file) {
        return TStepResult::Failed("open", "cannot be opened for reading");
    }
    return file->Size();
}

TStepResult ReadInPieces(
    const std::string& path,
    const std::function<TStepResult(const char* data, std::size_t size)>& piece) {
    if (TStepResult checked = CheckInputFile(path); checked.Failed()) {
        return checked;
    }
    const std::unique_ptr<TFileBytes> file = OpenFileBytes(path, TLinkRule::Follow);
    if (!file) {
        return TStepResult::Failed("open", "cannot be opened for reading");
    }
    // A file of 2,621,440 bytes gives pieces at 0, 1,048,576 and 2,097,152, the last one 524,288
    // long. An empty file gives none, and the read still succeeds.
    for (std::uint64_t offset = 0; offset < file->Size(); offset += kPieceBytes) {
        const auto length = static_cast<std::size_t>(std::min(kPieceBytes, file->Size() - offset));
        const std::optional<TBytes> bytes = file->ReadAt(offset, length);
        if (!bytes) {
            return TStepResult::Failed("read", "cannot be read at byte " + std::to_string(offset));
        }
        if (TStepResult taken = piece(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            taken.Failed()) {
            return taken;
        }
    }
    return {};
}

TResultOf<std::string> ReadInputText(const std::string& path, std::size_t limit) {
    const TResultOf<std::uint64_t> size = InputFileSize(path);
    if (size.Failed()) {
        return size.Failure();
    }
    // Judged by size before the contents are read, so a file found too large is not loaded;
    // exactly `limit` bytes still pass.
    if (*size > limit) {
        return TStepResult::Failed("read", std::to_string(*size) + " bytes, more than the " +
                                               std::to_string(limit) + " such a file may have");
    }
    std::string text;
    TStepResult read = ReadInPieces(path, [&text](const char* data, std::size_t length) {
        text.append(data, length);
        return TStepResult();
    });
    if (read.Failed()) {
        return read;
    }
    return text;
}

TResultOf<std::string> Sha256OfInputFile(const std::string& path) {
    TSha256 hash;
    TStepResult read = ReadInPieces(path, [&hash](const char* data, std::size_t size) {
        hash.Add(data, size);
        return TStepResult();
    });
    // A read that breaks off midway yields its failure, not the digest of the part already added.
    if (read.Failed()) {
        return read;
    }
    return hash.FinishHex();
}
