/*
 * Keeps one terminal line up to date by overwriting it after a carriage return. Update decides
 * whether a call is worth drawing, Show builds the line, and the destructor blanks the widest one
 * drawn.
 */
#include "progress.h"

#include <algorithm>
#include <utility>

namespace {

constexpr auto kRefresh = std::chrono::milliseconds(100);

std::string MiB(std::int64_t bytes) {
    return std::to_string(bytes / (1024 * 1024));
}

}  // namespace

TProgressLine::TProgressLine(std::ostream* terminal, std::string name, std::int64_t total)
    : terminal_(terminal), name_(std::move(name)), total_(total) {}

TProgressLine::~TProgressLine() {
    if (shown_) {
        *terminal_ << "\r" << std::string(width_, ' ') << "\r" << std::flush;
    }
}

void TProgressLine::Update(std::int64_t done) {
    // With an unknown total the bytes done decide instead, so the line first appears once 4 MiB
    // have passed.
    if (terminal_ == nullptr || (total_ >= 0 && total_ < kProgressFromBytes) ||
        (total_ < 0 && done < kProgressFromBytes)) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Calls within 100 ms of the last drawing are dropped, except the one that reaches the total.
    if (shown_ && now - last_ < kRefresh && done != total_) {
        return;
    }
    last_ = now;
    Show(done);
}

void TProgressLine::Show(std::int64_t done) {
    std::string line = "  " + name_ + "  " + MiB(done);
    if (total_ > 0) {
        line += " of " + MiB(total_) + " MiB (" + std::to_string(done * 100 / total_) + " %)";
    } else {
        line += " MiB";
    }
    // A shorter line leaves no tail of the longer one before it.
    const std::size_t width = line.size();
    if (width < width_) {
        line += std::string(width_ - width, ' ');
    }
    width_ = std::max(width_, width);
    *terminal_ << "\r" << line << std::flush;
    shown_ = true;
}
