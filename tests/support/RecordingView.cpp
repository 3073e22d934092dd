/*
 * Turns the calls a window would get into lines of text in `seen`, in the order they arrive, and
 * gives back answers set beforehand. A confirmation runs the test's onConfirm hook, which may call
 * KeepQuestionOpen to play the part of a window waiting for its user.
 */
#include "RecordingView.h"

#include <thread>

void TRecordingView::SetStatus(const std::string& text) {
    seen.push_back("status: " + text);
}

void TRecordingView::ShowMsg(TMsgKind kind, const std::string& text) {
    // Any kind other than Warning and Error is recorded as "Information".
    const char* name = kind == TMsgKind::Warning ? "Warning"
                       : kind == TMsgKind::Error ? "Error"
                                                 : "Information";
    seen.push_back(std::string(name) + ": " + text);
}

bool TRecordingView::Confirm(const std::string& text) {
    // Recorded before the hook runs, so onConfirm already finds the question in `seen`. The answer
    // is read after it, so the hook can still change confirmAnswer.
    seen.push_back("confirm: " + text);
    if (onConfirm) {
        onConfirm();
    }
    return confirmAnswer;
}

bool TRecordingView::ConfirmMeanwhile(const std::string& text,
                                      const std::function<void()>& meanwhile) {
    meanwhile_ = meanwhile;
    const bool answer = Confirm(text);
    // Kept only while the question is open, so a later KeepQuestionOpen cannot call into a
    // procedure that has moved on.
    meanwhile_ = nullptr;
    return answer;
}

void TRecordingView::KeepQuestionOpen(std::chrono::milliseconds howLong,
                                      const std::function<bool()>& until) const {
    const auto end = std::chrono::steady_clock::now() + howLong;
    // `until` is asked before each round, so nothing is called if it already holds. Without it the
    // full time passes: 50 ms allows about ten rounds at most.
    while (std::chrono::steady_clock::now() < end && !(until && until())) {
        if (meanwhile_) {
            meanwhile_();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TRecordingView::SetInstalledVersionLine(const std::string& text) {
    seen.push_back("installed: " + text);
}

void TRecordingView::SetLatestVersionLine(const std::string& text) {
    seen.push_back("latest: " + text);
}

void TRecordingView::ShowProgress(bool visible) {
    seen.push_back(visible ? "progress shown" : "progress hidden");
}

std::optional<std::string> TRecordingView::ChooseFile(const std::string& title,
                                                      const std::string& filterName,
                                                      const std::string& pattern) {
    seen.push_back("dialog: " + title + "|" + filterName + "|" + pattern);
    return chosenFile;
}

std::vector<std::string> TRecordingView::Lines(const std::string& prefix) const {
    std::vector<std::string> lines;
    for (const std::string& line : seen) {
        // Searching backwards from position 0 can match only at the start of the line. An empty
        // prefix matches every line.
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}
