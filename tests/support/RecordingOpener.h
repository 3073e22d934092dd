#pragma once

#include <optional>
#include <string>
#include <vector>

// Sets an environment variable for one test and puts the old value back afterwards.
class TScopedEnv {
  public:
    TScopedEnv(const char* name, const std::optional<std::string>& value);
    ~TScopedEnv();
    TScopedEnv(const TScopedEnv&) = delete;
    TScopedEnv& operator=(const TScopedEnv&) = delete;

  private:
    void Set(const std::optional<std::string>& value);
    const char* name_;
    std::optional<std::string> old_;
};

// What a recording stand-in for wine or xdg-open saw: its process id, name, arguments, working
// folder, WINEPREFIX, standard input and its /proc stat line. On Windows the stand-in is the new
// build itself (RecordingProgram()), which records its name, arguments and working folder.
struct TRecord {
    int pid = 0;
    std::string name;
    std::vector<std::string> arguments;
    std::string workDir;
    std::string winePrefix;
    std::string stdinTarget;
    std::string stat;
    // What each open descriptor of the stand-in led to as it started (POSIX).
    std::vector<std::string> inherited;
};

// Stand-ins named wine and xdg-open in `binDir`, each writing what it saw to `recordFile` and
// then ending as told (by default at once, with status 0). On Windows, the recording program
// writes there while this object lives.
class TRecordingOpeners {
  public:
    TRecordingOpeners(const std::string& binDir, const std::string& recordFile);

    // Shell commands the stand-ins run once their record is written, e.g. "exit 3" or
    // "exec sleep 60"; their output goes to /dev/null.
#ifndef _WIN32
    void EndWith(const std::string& commands);
#endif

    // PATH with the stand-ins first (on Windows PATH as it is).
    std::string PathWithStandIns() const;
    // Waits (up to 20 s) for a stand-in to have run.
    std::optional<TRecord> WaitForRecord() const;
    // The same, and the record goes, so the next start of the test writes one of its own.
    std::optional<TRecord> TakeRecord() const;
    bool Recorded() const;

  private:
#ifndef _WIN32
    void WriteStandIn(const std::string& name, const std::string& ending) const;
#endif

    std::string bin_;
    std::string record_;
#ifdef _WIN32
    TScopedEnv recordTarget_;
#endif
};

#ifdef _WIN32
// The bytes of a real Windows program that records its start (tests/tools/RecordingProgram.cpp).
std::string RecordingProgram();
#endif
