#pragma once

#include <sys/types.h>

#include <string>

// A process the test started; killed when it goes, and reaped if it is the test's child, so no
// zombie keeps its name in /proc.
class TChild {
  public:
    explicit TChild(pid_t pid) : pid_(pid) {}
    ~TChild() { Stop(); }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    pid_t Pid() const { return pid_; }
    void Stop();

  private:
    pid_t pid_;
};

// A copy of the system's sleep program at `path`, to run under a name of the test's choice.
void CopySleepTo(const std::string& path);

// Runs `program` (a copy of sleep) for a long while with its own argv[0].
pid_t StartSleeper(const std::string& program, const std::string& argv0);
