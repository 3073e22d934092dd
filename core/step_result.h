#pragma once

// What one step of file work, a download or a start did: nothing to report, or which step
// failed and the system's own reason (errno or Windows error text, libcurl's message, the
// status line). The user hears only the procedure's fixed message; the log and the tests hear
// this. No Qt here.

#include <ostream>
#include <string>
#include <utility>

class TStepResult {
  public:
    TStepResult() = default;

    static TStepResult Failed(std::string step, std::string reason) {
        TStepResult result;
        result.step_ = std::move(step);
        result.reason_ = std::move(reason);
        return result;
    }

    bool Ok() const { return step_.empty(); }
    explicit operator bool() const { return Ok(); }

    // Empty when the step succeeded.
    const std::string& Step() const { return step_; }
    const std::string& Reason() const { return reason_; }
    // "step: reason", for the log and assertion messages.
    std::string Text() const { return Ok() ? std::string("ok") : step_ + ": " + reason_; }

  private:
    std::string step_;
    std::string reason_;
};

inline std::ostream& operator<<(std::ostream& out, const TStepResult& result) {
    return out << result.Text();
}

// The system's text for the error the last failed call left (errno, or GetLastError on
// Windows), and for an errno value.
std::string LastSystemErrorText();
std::string SystemErrorText(int errorNumber);

// A failed step with the system's reason for the last failed call.
inline TStepResult FailedWithSystemError(std::string step) {
    return TStepResult::Failed(std::move(step), LastSystemErrorText());
}
