#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "PatchFrames.h"
#include "TempDir.h"
#include "files/folder.h"
#include "files/output_file.h"
#include "files/paths.h"
#include "patch/patch.h"
#include "transfer/download.h"
#include "trust/signature.h"
#include "update/patch_route.h"

namespace {

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes on every platform and a failure can be repeated.
std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(random() & 0xFF);
    }
    return bytes;
}

// A build of 4 MiB and its next version, 1 % of it new: eight runs rewritten and a run inserted,
// which moves everything after it.
struct TBuilds {
    std::string old = RandomBytes(4 << 20, 1);
    std::string next = [this] {
        std::string bytes = old;
        // For 4,194,304 bytes a run is 4,194 bytes. Eight rewritten runs and an insertion of two
        // more make 41,940 new bytes, the 1 % promised above.
        const std::size_t run = bytes.size() / 100 / 10;
        for (std::size_t i = 0; i < 8; ++i) {
            // The replacement is as long as what it replaces, so offsets stay put until the
            // insertion. The runs start 524,288 bytes apart, and their own seeds keep them from
            // matching anything in the old build.
            bytes.replace(i * (bytes.size() / 8) + 4096, run, RandomBytes(run, 100 + i));
        }
        // The cut at byte 1,398,101 falls between the third and the fourth run, so later data is
        // found again only by a patch that can match at shifted offsets.
        bytes.insert(bytes.size() / 3, RandomBytes(2 * run, 200));
        return bytes;
    }();
};

const TBuilds& Builds() {
    // Built on first use and kept for the whole process, which spares the tests from generating
    // the 4 MiB again.
    static const TBuilds builds;
    return builds;
}

class PatchTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(folder_.Open(dir_.Path()).Ok()); }

    // Applies `patch` against `source` (written as "old.bin") in pieces of `piece` bytes into
    // "new.bin", whose result must be `resultSize` bytes (nothing: the size the frame names);
    // the result's bytes, or the failure. sideBytes_ is what the side file held at the end,
    // observed_ what the applier showed of its writes.
    TResultOf<std::string> Apply(const std::string& source, const std::string& patch,
                                 std::size_t piece, std::optional<std::uint64_t> resultSize,
                                 int windowLogMax = kPatchWindowLogMax) {
        WriteWholeFile(dir_.File("old.bin"), source);
        TOutputFile target;
        if (TStepResult created = target.Create(folder_, "new.bin"); created.Failed()) {
            return created;
        }
        TPatchApplier applier;
        TStepResult result = applier.Start(folder_, "old.bin", target, resultSize, windowLogMax);
        TSha256 observed;
        observed_ = 0;
        applier.ObserveResult([&](const char* data, std::size_t size) {
            observed.Add(data, size);
            observed_ += size;
        });
        for (std::size_t at = 0; result.Ok() && at < patch.size(); at += piece) {
            result = applier.Feed(std::string_view(patch).substr(at, piece));
        }
        if (result.Ok()) {
            result = applier.Finish();
        }
        written_ = applier.Written();
        sideBytes_ = std::filesystem::file_size(PathFromUtf8(dir_.File(target.SideName())));
        if (result.Failed()) {
            return result;
        }
        if (TStepResult committed = target.Commit(); committed.Failed()) {
            return committed;
        }
        const std::string bytes = ReadWholeFile(dir_.File("new.bin"));
        EXPECT_EQ(written_, bytes.size());
        EXPECT_EQ(observed.FinishHex(), Sha256Hex(bytes));
        return bytes;
    }

    std::uint64_t written_ = 0;
    std::uint64_t observed_ = 0;
    std::uint64_t sideBytes_ = 0;
    // Members are destroyed in reverse order, so folder_, opened on this directory, goes before
    // dir_ does.
    TTempDir dir_;
    TFolder folder_;
};

TEST_F(PatchTest, ASmallChangeGivesASmallPatchThatAppliesExactly) {
    const TBuilds& builds = Builds();
    const TResultOf<std::string> patch = MakePatch(builds.old, builds.next);
    ASSERT_TRUE(patch.Ok()) << patch.Failure();
    EXPECT_LT(patch->size(), builds.next.size() / 20);
    // Pieces of one byte split even the frame header; an odd size splits blocks anywhere.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, patch->size()}) {
        SCOPED_TRACE(piece);
        const TResultOf<std::string> applied = Apply(builds.old, *patch, piece, builds.next.size());
        ASSERT_TRUE(applied.Ok()) << applied.Failure();
        EXPECT_TRUE(*applied == builds.next);
    }
}

TEST_F(PatchTest, EmptyAndEqualFilesPatchBothWays) {
    const std::string text = "MZ a small build\n";
    const struct {
        const char* name;
        std::string old;
        std::string next;
    } cases[] = {
        {"from nothing", "", text},
        {"to nothing", text, ""},
        {"unchanged", text, text},
        {"both empty", "", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const TResultOf<std::string> patch = MakePatch(row.old, row.next);
        ASSERT_TRUE(patch.Ok()) << patch.Failure();
        const TResultOf<std::string> applied = Apply(row.old, *patch, 7, row.next.size());
        ASSERT_TRUE(applied.Ok()) << applied.Failure();
        EXPECT_EQ(*applied, row.next);
        // Without a listed size the frame's own bounds the result.
        EXPECT_EQ(*Apply(row.old, *patch, 7, std::nullopt), row.next);
    }
}

TEST_F(PatchTest, AWrongSourceOrABrokenPatchFailsWithItsReason) {
    const TBuilds& builds = Builds();
    const TResultOf<std::string> made = MakePatch(builds.old, builds.next);
    ASSERT_TRUE(made.Ok()) << made.Failure();
    const std::string& patch = *made;
    const std::string otherSource = [&] {
        std::string bytes = builds.old;
        bytes[1000] = static_cast<char>(bytes[1000] ^ 1);
        return bytes;
    }();
    const std::string flipped = [&] {
        std::string bytes = patch;
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x10);
        return bytes;
    }();
    const std::string unchecked = [&] {
        std::string bytes = patch;
        bytes[4] = static_cast<char>(bytes[4] & ~0x04);
        return bytes;
    }();
    // A 1 KiB source against a 4 MiB result: within a 1 MiB limit the source, not the result.
    const std::string smallSource = builds.old.substr(0, 1024);
    const TResultOf<std::string> wide = MakePatch(smallSource, builds.next);
    ASSERT_TRUE(wide.Ok()) << wide.Failure();
    const struct {
        const char* name;
        std::string source;
        std::string patch;
        int windowLogMax;
        const char* step;
        const char* reason;
    } cases[] = {
        {"one byte of the source differs", otherSource, patch, kPatchWindowLogMax, "apply patch",
         "checksum"},
        {"cut short", builds.old, patch.substr(0, patch.size() - 100), kPatchWindowLogMax, "patch",
         "ends before its frame"},
        {"cut inside the header", builds.old, patch.substr(0, 3), kPatchWindowLogMax, "patch",
         "ends before its frame"},
        {"a byte flipped", builds.old, flipped, kPatchWindowLogMax, "apply patch", ""},
        {"bytes after the frame", builds.old, patch + "x", kPatchWindowLogMax, "patch",
         "after the end"},
        {"no checksum", builds.old, unchecked, kPatchWindowLogMax, "patch", "no checksum"},
        {"not a patch", builds.old, "MZ" + std::string(64, 'x'), kPatchWindowLogMax, "patch",
         "not a zstd frame"},
        {"source beyond the window", builds.old, patch, 20, "patch source", "window"},
        {"result beyond the window", smallSource, *wide, 20, "patch",
         "the result of 4202692 bytes is larger than the patch window allows"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const TResultOf<std::string> applied =
            Apply(row.source, row.patch, 65536, builds.next.size(), row.windowLogMax);
        ASSERT_FALSE(applied.Ok());
        EXPECT_EQ(applied.Failure().Step(), row.step) << applied.Failure();
        EXPECT_NE(applied.Failure().Reason().find(row.reason), std::string::npos)
            << applied.Failure();
    }
}

// A small build and its next version, for the frames below.
struct TSmallBuilds {
    std::string old = RandomBytes(256 * 1024, 3);
    std::string next = [this] {
        std::string bytes = old;
        bytes.replace(1000, 5000, RandomBytes(5000, 4));
        return bytes;
    }();
    int window = PatchWindowLogFor(old.size(), next.size());
    std::string patch = *MakePatch(old, next);
    // 16 MiB of zeros after the next build: a patch of a few KiB, as a hostile server sends.
    std::string namesMore = *MakePatch(old, next + std::string(16 << 20, '\0'));
    // The next build and 100,000 bytes more under a header that names the next build's size.
    std::string makesMore =
        Reframed(*MakePatch(old, next + RandomBytes(100000, 5)), next.size(), window);
};

// Whatever a frame names and holds, it fails before one byte past the listed result reaches
// the side file, whether the patch comes in one piece, in network blocks or byte by byte, and
// before the decoder holds more than PatchApplyMemory counts.
TEST_F(PatchTest, AFrameIsHeldToItsListedResult) {
    const TSmallBuilds builds;
    const std::uint64_t listed = builds.next.size();
    const std::string skippable = std::string("\x50\x2A\x4D\x18\x04\0\0\0", 8) + "skip";
    const struct {
        const char* name;
        std::string patch;
        std::uint64_t listed;
        const char* step;
        std::string reason;
    } cases[] = {
        {"names more than listed", builds.namesMore, listed, "patch",
         "the frame makes 17039360 bytes, not the listed 262144"},
        {"names less than listed", *MakePatch(builds.old, builds.next.substr(0, 1000)), listed,
         "patch", "the frame makes 1000 bytes, not the listed 262144"},
        {"names no size", Reframed(builds.patch, std::nullopt, builds.window), listed, "patch",
         "the frame does not name its result's size"},
        {"a window far past its files", Reframed(builds.patch, listed, kPatchWindowLogMax), listed,
         "patch", "asks for a window of 134217728 bytes, wider than the 524288"},
        // zstd's own count of the frame's size or the applier's room, whichever stops it first.
        {"names the listed size, makes more", builds.makesMore, listed, "", ""},
        {"two frames", builds.patch + builds.patch, listed, "patch", "bytes after the end"},
        {"a skippable frame before it", skippable + builds.patch, listed, "patch",
         "not a zstd frame"},
        {"a listed result past the window", builds.patch, std::uint64_t{1} << 27, "patch",
         "the result of 134217728 bytes is larger than the patch window allows"},
    };
    for (const auto& row : cases) {
        for (const std::size_t piece : {row.patch.size(), std::size_t{16384}, std::size_t{1}}) {
            SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
            const TResultOf<std::string> applied = Apply(builds.old, row.patch, piece, row.listed);
            ASSERT_FALSE(applied.Ok());
            if (*row.step != '\0') {
                EXPECT_EQ(applied.Failure().Step(), row.step) << applied.Failure();
                EXPECT_NE(applied.Failure().Reason().find(row.reason), std::string::npos)
                    << applied.Failure();
            }
            EXPECT_LE(sideBytes_, listed);
            EXPECT_EQ(sideBytes_, written_);
            EXPECT_EQ(observed_, written_);
        }
    }
    // The good patch itself passes the same bounds.
    EXPECT_EQ(*Apply(builds.old, builds.patch, 16384, listed), builds.next);
}

// The update's way to a file through its patch, fed as the transfer feeds it: a frame that
// names more than the listed result stops at its header, even when the whole patch comes in
// one network block.
TEST_F(PatchTest, ThePatchRouteNeverWritesPastTheListedResult) {
    const TSmallBuilds builds;
    WriteWholeFile(dir_.File("old.bin"), builds.old);
    const TPatchEntry entry{"new.bin",
                            Sha256Hex(builds.old),
                            builds.namesMore.size(),
                            {builds.next.size(), Sha256Hex(builds.next)}};
    const struct {
        const char* name;
        std::string patch;
        std::size_t block;
        bool passes;
    } cases[] = {
        {"the good patch", builds.patch, 16384, true},
        {"names more, in one block", builds.namesMore, builds.namesMore.size(), false},
        {"names more, in network blocks", builds.namesMore, 16384, false},
        {"names the listed size, makes more", builds.makesMore, builds.makesMore.size(), false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TOutputFile side;
        ASSERT_TRUE(side.Create(folder_, "new.bin").Ok());
        TFileDownload download;
        download.file = &side;
        RouteThroughPatch(download, "https://127.0.0.1/new.bin.zst", folder_, "old.bin", entry, {});
        TStepResult result;
        for (std::size_t at = 0; result.Ok() && at < row.patch.size(); at += row.block) {
            const std::string_view block = std::string_view(row.patch).substr(at, row.block);
            result = download.consumeBody(block.data(), block.size());
        }
        if (result.Ok()) {
            result = download.check();
        }
        EXPECT_EQ(result.Ok(), row.passes) << result;
        EXPECT_LE(std::filesystem::file_size(PathFromUtf8(dir_.File(side.SideName()))),
                  builds.next.size());
    }
}

TEST_F(PatchTest, AMissingOrLinkedSourceIsRefused) {
    TOutputFile target;
    ASSERT_TRUE(target.Create(folder_, "new.bin").Ok());
    TPatchApplier applier;
    const TStepResult started = applier.Start(folder_, "old.bin", target);
    EXPECT_EQ(started.Step(), "patch source") << started;
    // Feeding after a failed start fails the same way instead of writing anything.
    EXPECT_EQ(applier.Feed("\x28\xB5\x2F\xFD\x24").Step(), "patch source");
    EXPECT_EQ(applier.Written(), 0U);

    WriteWholeFile(dir_.File("real.bin"), "MZ");
    MAKE_SYMLINK_OR_SKIP(dir_.File("real.bin"), dir_.File("old.bin"));
    EXPECT_EQ(applier.Start(folder_, "old.bin", target).Step(), "patch source");
}

// The maker's tool shows how far a patch is and stops one on Ctrl+C.
TEST_F(PatchTest, MakingReportsItsProgressAndStopsWhenTold) {
    const TBuilds& builds = Builds();
    std::vector<std::uint64_t> reports;
    const TResultOf<std::string> patch =
        MakePatch(builds.old, builds.next, kPatchLevel, [&](std::uint64_t done) {
            reports.push_back(done);
            return true;
        });
    ASSERT_TRUE(patch.Ok()) << patch.Failure();
    ASSERT_GT(reports.size(), 2u);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), builds.next.size());
    EXPECT_EQ(*Apply(builds.old, *patch, patch->size(), builds.next.size()), builds.next);

    int calls = 0;
    const TResultOf<std::string> stopped =
        MakePatch(builds.old, builds.next, kPatchLevel, [&](std::uint64_t) { return ++calls < 2; });
    ASSERT_FALSE(stopped.Ok());
    EXPECT_EQ(stopped.Failure().Step(), "stopped");
    EXPECT_EQ(calls, 2);
}

TEST(PatchHeader, NamesTheResultSizeOfOurFramesOnly) {
    const std::string next = RandomBytes(100000, 7);
    const std::string patch = *MakePatch(RandomBytes(1000, 8), next);
    EXPECT_EQ(PatchResultSize(patch.substr(0, 18)), next.size());
    EXPECT_EQ(PatchResultSize(patch), next.size());
    std::string unchecked = patch;
    unchecked[4] = static_cast<char>(unchecked[4] & ~0x04);
    for (const std::string& bytes :
         {patch.substr(0, 4), unchecked, std::string("MZ\x90\0\3\0\0\0")}) {
        EXPECT_EQ(PatchResultSize(bytes), std::nullopt);
    }
    EXPECT_TRUE(FitsPatchWindow((std::uint64_t{1} << 27) - 1));
    EXPECT_FALSE(FitsPatchWindow(std::uint64_t{1} << 27));
}

}  // namespace
