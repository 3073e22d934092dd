#pragma once

// What one step of file work, a download or a start did: nothing to report, or which step
// failed and the system's own reason (errno or Windows error text, libcurl's message, the
// status line). The user hears the procedure's fixed message, or the Czech text the failure's
// maker wrote for it with ForUser; the log and the tests hear the reason. No Qt here.

#include <optional>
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
    bool Failed() const { return !Ok(); }

    // Empty when the step succeeded.
    const std::string& Step() const { return step_; }
    const std::string& Reason() const { return reason_; }
    // "step: reason", for the log and assertion messages.
    std::string Text() const { return Ok() ? std::string("ok") : step_ + ": " + reason_; }

    // The same failure with the reason as the user reads it (Czech), written where the failure
    // is made, so no one has to recognise the English afterwards.
    TStepResult ForUser(std::string text) const& {
        TStepResult result = *this;
        result.userText_ = std::move(text);
        return result;
    }
    TStepResult ForUser(std::string text) && {
        userText_ = std::move(text);
        return std::move(*this);
    }
    // Empty when the failure's maker wrote none.
    const std::string& UserText() const { return userText_; }

  private:
    std::string step_;
    std::string reason_;
    std::string userText_;
};

// A value, or the failed step that gave none: the one shape of every result that carries
// something back.
template <typename T>
class TResultOf {
  public:
    TResultOf(T value) : value_(std::move(value)) {}
    // Only a failed step makes a result without a value.
    TResultOf(TStepResult failure) : failure_(std::move(failure)) {
        if (failure_.Ok()) {
            failure_ = TStepResult::Failed("result", "no value");
        }
    }

    bool Ok() const { return value_.has_value(); }
    bool Failed() const { return !Ok(); }

    const T& Value() const& { return *value_; }
    T& Value() & { return *value_; }
    T&& Value() && { return std::move(*value_); }
    const T& operator*() const& { return *value_; }
    const T* operator->() const { return &*value_; }

    // What failed; a success reads as an empty step.
    const TStepResult& Failure() const { return failure_; }

  private:
    std::optional<T> value_;
    TStepResult failure_;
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
