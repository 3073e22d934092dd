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

// What a recording stand-in for wine or xdg-open saw: its name, arguments, working folder,
// WINEPREFIX, standard input and its /proc stat line.
struct TRecord {
    std::string name;
    std::vector<std::string> arguments;
    std::string workDir;
    std::string winePrefix;
    std::string stdinTarget;
    std::string stat;
};

// Stand-ins named wine and xdg-open in `binDir`, each writing what it saw to `recordFile`.
class TRecordingOpeners {
  public:
    TRecordingOpeners(const std::string& binDir, const std::string& recordFile);

    // PATH with the stand-ins first.
    std::string PathWithStandIns() const;
    // Waits (up to 20 s) for a stand-in to have run.
    std::optional<TRecord> WaitForRecord() const;
    bool Recorded() const;

  private:
    void WriteStandIn(const std::string& name) const;

    std::string bin_;
    std::string record_;
};
