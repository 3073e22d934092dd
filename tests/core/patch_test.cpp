#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "TempDir.h"
#include "folder.h"
#include "output_file.h"
#include "patch.h"
#include "signature.h"

namespace {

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
        const std::size_t run = bytes.size() / 100 / 10;
        for (std::size_t i = 0; i < 8; ++i) {
            bytes.replace(i * (bytes.size() / 8) + 4096, run, RandomBytes(run, 100 + i));
        }
        bytes.insert(bytes.size() / 3, RandomBytes(2 * run, 200));
        return bytes;
    }();
};

const TBuilds& Builds() {
    static const TBuilds builds;
    return builds;
}

class PatchTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(folder_.Open(dir_.Path())); }

    // Applies `patch` against `source` (written as "old.bin") in pieces of `piece` bytes into
    // "new.bin"; the result's bytes, or the failure.
    TResultOf<std::string> Apply(const std::string& source, const std::string& patch,
                                 std::size_t piece, int windowLogMax = kPatchWindowLogMax) {
        WriteWholeFile(dir_.File("old.bin"), source);
        TOutputFile target;
        if (TStepResult created = target.Create(folder_, "new.bin"); !created) {
            return created;
        }
        TPatchApplier applier;
        TStepResult result = applier.Start(folder_, "old.bin", target, windowLogMax);
        TSha256 observed;
        applier.ObserveResult(
            [&](const char* data, std::size_t size) { observed.Add(data, size); });
        for (std::size_t at = 0; result && at < patch.size(); at += piece) {
            result = applier.Feed(std::string_view(patch).substr(at, piece));
        }
        if (result) {
            result = applier.Finish();
        }
        if (!result) {
            return result;
        }
        if (TStepResult committed = target.Commit(); !committed) {
            return committed;
        }
        const std::string bytes = ReadWholeFile(dir_.File("new.bin"));
        EXPECT_EQ(applier.Written(), bytes.size());
        EXPECT_EQ(observed.FinishHex(), Sha256Hex(bytes));
        return bytes;
    }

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
        const TResultOf<std::string> applied = Apply(builds.old, *patch, piece);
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
        const TResultOf<std::string> applied = Apply(row.old, *patch, 7);
        ASSERT_TRUE(applied.Ok()) << applied.Failure();
        EXPECT_EQ(*applied, row.next);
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
    // A 1 KiB source against a 4 MiB result: within a 1 MiB limit the source, not the frame.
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
        {"frame beyond the window", smallSource, *wide, 20, "apply patch", "memory"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const TResultOf<std::string> applied =
            Apply(row.source, row.patch, 65536, row.windowLogMax);
        ASSERT_FALSE(applied.Ok());
        EXPECT_EQ(applied.Failure().Step(), row.step) << applied.Failure();
        EXPECT_NE(applied.Failure().Reason().find(row.reason), std::string::npos)
            << applied.Failure();
    }
}

TEST_F(PatchTest, AMissingOrLinkedSourceIsRefused) {
    TOutputFile target;
    ASSERT_TRUE(target.Create(folder_, "new.bin"));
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
    EXPECT_EQ(*Apply(builds.old, *patch, patch->size()), builds.next);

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
