// Patches and hashing at the size of a real build, for bench/patch_bench.sh.
//   patch_driver make OLD NEW PATCH [LEVEL]   MakePatch of two files, written to PATCH
//   patch_driver apply FOLDER OLD PATCH NEW   hashes OLD (as the updater finds its patch), feeds
//                                             PATCH in 256 KiB pieces into a side file for NEW,
//                                             hashing the result as it is written, and commits
//                                             it (names inside FOLDER)
//   patch_driver hash FILE                    SHA-256 of FILE in 16 KiB pieces, ours and
//                                             libsodium's
//   patch_driver hostile FOLDER OLD PATCH SIZE COUNT
//                                             COUNT copies of PATCH side by side through the
//                                             update's patch route against OLD, each listed as
//                                             making SIZE bytes, fed in 16 KiB network blocks
//                                             into side files in FOLDER, which are dropped
// Each prints "name value" lines: milliseconds, bytes, MB/s, the peak RSS in KiB.
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "files/folder.h"
#include "files/output_file.h"
#include "patch/patch.h"
#include "transfer/download.h"
#include "trust/signature.h"
#include "update/patch_route.h"

namespace {

// Reads the file whole and in binary. A path that cannot be opened gives an empty string, not a
// failure.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The steady clock does not jump when the system time is changed, so the difference is always a
// true duration. Fractions of a millisecond are kept.
double MillisecondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// The figure is the high-water mark of the whole process, in KiB on Linux. It never falls, so it
// also counts inputs held in memory before the measured step.
long PeakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Returns 1 so that a mode can end with `return Fail(...)`; wrong usage ends with 2 instead.
int Fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    return 1;
}

int Make(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
         int level) {
    const std::string oldBytes = ReadFile(oldPath);
    const std::string newBytes = ReadFile(newPath);
    std::string patch;
    TStepResult failure;
    const double ms = MillisecondsOf([&] {
        TResultOf<std::string> made = MakePatch(oldBytes, newBytes, level);
        if (made.Ok()) {
            patch = std::move(made).Value();
        } else {
            failure = made.Failure();
        }
    });
    if (failure.Failed()) {
        return Fail(failure.Text());
    }
    std::ofstream(patchPath, std::ios::binary).write(patch.data(), patch.size());
    std::printf("make_ms %.1f\npatch_bytes %zu\nmake_peak_kib %ld\n", ms, patch.size(),
                PeakRssKib());
    return 0;
}

// Hashes piece by piece, so the file's size does not add to the peak memory that Apply reports.
std::string HashOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string piece(256 * 1024, '\0');
    TSha256 hash;
    // The last, short read fails but still leaves its bytes. A file of 600 KiB gives two full
    // pieces, then a failed read with 88 KiB, and ends when the next one brings 0.
    while (in.read(piece.data(), piece.size()) || in.gcount() > 0) {
        hash.Add(piece.data(), static_cast<std::size_t>(in.gcount()));
    }
    return hash.FinishHex();
}

int Apply(const std::string& folderPath, const std::string& oldName, const std::string& patchPath,
          const std::string& newName) {
    TFolder folder;
    if (folder.Open(folderPath).Failed()) {
        return Fail("cannot open " + folderPath);
    }
    const std::string patch = ReadFile(patchPath);
    std::string sourceHash;
    const double sourceHashMs =
        MillisecondsOf([&] { sourceHash = HashOfFile(folder.Path() + oldName); });
    TStepResult result;
    TSha256 resultHash;
    std::uint64_t written = 0;
    const double applyMs = MillisecondsOf([&] {
        TOutputFile target;
        TPatchApplier applier;
        result = target.Create(folder, newName);
        if (result.Ok()) {
            result = applier.Start(folder, oldName, target);
        }
        // The result's hash comes with the writes, as the updater would check it.
        applier.ObserveResult(
            [&](const char* data, std::size_t size) { resultHash.Add(data, size); });
        constexpr std::size_t kPiece = 256 * 1024;
        for (std::size_t at = 0; result.Ok() && at < patch.size(); at += kPiece) {
            result = applier.Feed(std::string_view(patch).substr(at, kPiece));
        }
        if (result.Ok()) {
            result = applier.Finish();
        }
        if (result.Ok()) {
            result = target.Commit();
        }
        written = applier.Written();
    });
    if (result.Failed()) {
        return Fail(result.Text());
    }
    const std::string observed = resultHash.FinishHex();
    std::string reread;
    const double rereadMs = MillisecondsOf([&] { reread = HashOfFile(folder.Path() + newName); });
    if (reread != observed) {
        return Fail("the result's hash while it was written differs from its hash on disk");
    }
    // reread_hash is not part of the update: only what ends in _ms is.
    std::printf(
        "source_hash_ms %.1f\napply_ms %.1f\nreread_hash %.1f\nresult_bytes %llu\n"
        "apply_peak_kib %ld\nresult_sha256 %s\n",
        sourceHashMs, applyMs, rereadMs, static_cast<unsigned long long>(written), PeakRssKib(),
        observed.c_str());
    return 0;
}

// The file is loaded first, so both rates measure hashing alone and not the disk.
int Hash(const std::string& path) {
    const std::string bytes = ReadFile(path);
    constexpr std::size_t kPiece = 16 * 1024;
    std::string ours;
    const double oursMs = MillisecondsOf([&] {
        TSha256 hash;
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
            hash.Add(std::string_view(bytes).substr(at, kPiece));
        }
        ours = hash.FinishHex();
    });
    // A negative value is the failure; 1 only means that the library was already initialised.
    if (sodium_init() < 0) {
        return Fail("libsodium cannot start");
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    const double sodiumMs = MillisecondsOf([&] {
        crypto_hash_sha256_state state;
        crypto_hash_sha256_init(&state);
        for (std::size_t at = 0; at < bytes.size(); at += kPiece) {
            // Unlike substr above, a raw pointer needs the last size cut by hand: 40000 bytes go
            // in as 16384, 16384 and 7232.
            const std::size_t size = std::min(kPiece, bytes.size() - at);
            crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(&bytes[at]),
                                      size);
        }
        crypto_hash_sha256_final(&state, digest);
    });
    // Two hex digits for each byte and the closing zero: 2 * 32 + 1 = 65.
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    if (ours != hex) {
        return Fail("the two hashes differ: " + ours + " " + hex);
    }
    // Megabytes are decimal here. For example, 100,000,000 bytes in 250 ms are 100 / 0.25 = 400
    // MB/s.
    const double mb = static_cast<double>(bytes.size()) / 1e6;
    std::printf("ours_mb_s %.0f\nsodium_mb_s %.0f\nsha256 %s\n", mb / (oursMs / 1000),
                mb / (sodiumMs / 1000), ours.c_str());
    return 0;
}

std::uint64_t SizeOfFile(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// What the update holds and writes for patches that name more than their listed result: the
// peak RSS, the largest any side file grew, and how many of the patches failed.
int Hostile(const std::string& folderPath, const std::string& oldName, const std::string& patchPath,
            std::uint64_t listedSize, int count) {
    TFolder folder;
    if (folder.Open(folderPath).Failed()) {
        return Fail("cannot open " + folderPath);
    }
    const std::string patch = ReadFile(patchPath);
    const TPatchEntry entry{"result",
                            HashOfFile(folder.Path() + oldName),
                            patch.size(),
                            {listedSize, std::string(64, '0')}};
    std::vector<std::unique_ptr<TOutputFile>> sides;
    std::vector<TFileDownload> downloads(static_cast<std::size_t>(count));
    std::vector<TStepResult> results(downloads.size());
    for (std::size_t at = 0; at < downloads.size(); ++at) {
        sides.push_back(std::make_unique<TOutputFile>());
        if (TStepResult created = sides.back()->Create(folder, "result-" + std::to_string(at));
            created.Failed()) {
            return Fail(created.Text());
        }
        downloads[at].file = sides.back().get();
        RouteThroughPatch(downloads[at], "https://127.0.0.1/result.zst", folder, oldName, entry,
                          {});
    }
    std::uint64_t largestSide = 0;
    constexpr std::size_t kBlock = 16 * 1024;
    for (std::size_t from = 0; from < patch.size(); from += kBlock) {
        const std::string_view block = std::string_view(patch).substr(from, kBlock);
        for (std::size_t at = 0; at < downloads.size(); ++at) {
            if (results[at].Ok()) {
                results[at] = downloads[at].consumeBody(block.data(), block.size());
            }
            largestSide = std::max(largestSide, SizeOfFile(folder.Path() + sides[at]->SideName()));
        }
    }
    int failed = 0;
    std::string reason;
    for (std::size_t at = 0; at < downloads.size(); ++at) {
        if (results[at].Ok()) {
            results[at] = downloads[at].check();
        }
        if (results[at].Failed()) {
            ++failed;
            reason = results[at].Text();
        }
    }
    std::printf(
        "hostile_peak_kib %ld\nhostile_largest_side_bytes %llu\nhostile_failed %d\n"
        "hostile_reason %s\n",
        PeakRssKib(), static_cast<unsigned long long>(largestSide), failed, reason.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && (argc == 5 || argc == 6)) {
        return Make(argv[2], argv[3], argv[4], argc == 6 ? std::atoi(argv[5]) : kPatchLevel);
    }
    if (mode == "apply" && argc == 6) {
        return Apply(argv[2], argv[3], argv[4], argv[5]);
    }
    if (mode == "hash" && argc == 3) {
        return Hash(argv[2]);
    }
    if (mode == "hostile" && argc == 7) {
        return Hostile(argv[2], argv[3], argv[4], std::strtoull(argv[5], nullptr, 10),
                       std::atoi(argv[6]));
    }
    std::fprintf(stderr,
                 "usage: patch_driver make OLD NEW PATCH [LEVEL] | apply FOLDER OLD PATCH NEW | "
                 "hash FILE | hostile FOLDER OLD PATCH SIZE COUNT\n");
    return 2;
}
