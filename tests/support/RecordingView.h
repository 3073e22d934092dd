#pragma once

// A stand-in for the window that records, as lines of text, what the procedures show and ask,
// and answers the confirmation and the file dialog as the test tells it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "procedures.h"

class TRecordingView : public TUpdaterView {
  public:
    // What the user saw, in order: "status: …", "Error: …", "confirm: …", "installed: …",
    // "latest: …", "progress shown", "progress hidden", "progress 0", "dialog:
    // title|filter|pattern".
    std::vector<std::string> seen;
    bool confirmAnswer = true;
    std::optional<std::string> chosenFile;
    int receiveCalls = 0;
    std::int64_t lastReadCount = -1;

    void SetStatus(const std::string& text) override;
    void ShowMsg(TMsgKind kind, const std::string& text) override;
    bool Confirm(const std::string& text) override;
    void SetInstalledVersionLine(const std::string& text) override;
    void SetLatestVersionLine(const std::string& text) override;
    void ShowProgress(bool visible) override;
    void ResetProgress() override;
    void ReceiveData(std::int64_t contentLength, std::int64_t readCount) override;
    void ProcessPendingEvents() override {}
    std::optional<std::string> ChooseFile(const std::string& title, const std::string& filterName,
                                          const std::string& pattern) override;

    // The lines that begin with `prefix`.
    std::vector<std::string> Lines(const std::string& prefix) const;
};
