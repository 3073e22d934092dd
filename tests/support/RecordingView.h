#pragma once

// A stand-in for the window that records, as lines of text, what the procedures show and ask,
// and answers the confirmation and the file dialog as the test tells it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/procedures.h"

class TRecordingView : public TUpdaterView {
  public:
    // What the user saw, in order: "status: …", "Error: …", "confirm: …", "installed: …",
    // "latest: …", "progress shown", "progress hidden", "dialog: title|filter|pattern".
    std::vector<std::string> seen;
    bool confirmAnswer = true;
    std::optional<std::string> chosenFile;
    // Every position the progress bar was moved to, in order.
    std::vector<int> progressPositions;
    std::string caption;
    std::string hint;
    int buttonUpdates = 0;
    // Called whenever the procedure lets the window process its events.
    std::function<void()> onPendingEvents;
    // Called while the confirmation is open, before it is answered.
    std::function<void()> onConfirm;

    void SetStatus(const std::string& text) override;
    void ShowMsg(TMsgKind kind, const std::string& text) override;
    bool Confirm(const std::string& text) override;
    bool ConfirmMeanwhile(const std::string& text, const std::function<void()>& meanwhile) override;
    // For onConfirm: the question stays open this long, or until `until` holds, what the
    // procedure asked to run meanwhile called every 5 ms as the window's timer does.
    void KeepQuestionOpen(std::chrono::milliseconds howLong,
                          const std::function<bool()>& until = nullptr) const;
    void SetCaption(const std::string& text) override { caption = text; }
    void SetHint(const std::string& text) override { hint = text; }
    void SetInstalledVersionLine(const std::string& text) override;
    void SetLatestVersionLine(const std::string& text) override;
    void UpdateButtons() override { ++buttonUpdates; }
    void ShowProgress(bool visible) override;
    void SetProgressPosition(int position) override { progressPositions.push_back(position); }
    void ProcessPendingEvents() override {
        if (onPendingEvents) {
            onPendingEvents();
        }
    }
    std::optional<std::string> ChooseFile(const std::string& title, const std::string& filterName,
                                          const std::string& pattern) override;

    // The lines that begin with `prefix`.
    std::vector<std::string> Lines(const std::string& prefix) const;

  private:
    std::function<void()> meanwhile_;
};
