#pragma once

// A moving line for long file work: "  dulmarona.exe  212 of 500 MiB (42 %)", rewritten in
// place on a terminal and cleared at the end. Nothing at all goes to a log or a pipe. No Qt here.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

// Files smaller than this take too little time to be worth a line.
inline constexpr std::int64_t kProgressFromBytes = 4 * 1024 * 1024;

class TProgressLine {
  public:
    // `terminal` is null when the error stream is no terminal: then nothing is shown.
    // `total` is -1 when the size is not known in advance.
    TProgressLine(std::ostream* terminal, std::string name, std::int64_t total);
    ~TProgressLine();
    TProgressLine(const TProgressLine&) = delete;
    TProgressLine& operator=(const TProgressLine&) = delete;

    void Update(std::int64_t done);

  private:
    void Show(std::int64_t done);

    std::ostream* terminal_;
    std::string name_;
    std::int64_t total_;
    bool shown_ = false;
    std::size_t width_ = 0;
    std::chrono::steady_clock::time_point last_{};
};
