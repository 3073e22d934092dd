#pragma once

// The procedures a user runs from the window: picking a program, choosing its file and the
// update. They talk to the window only through TUpdaterView, so they run the same under a
// test's recording view, and they alone change TUpdaterState. No Qt here.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "UProfiles.h"
#include "messages.h"
#include "update/update_info.h"

class THttpLibrary;

enum class TMsgKind { Warning, Error, Information };

// What the window shows and asks on behalf of the procedures.
class TUpdaterView {
  public:
    virtual ~TUpdaterView() = default;

    // Sets the status line and processes pending window messages.
    virtual void SetStatus(const std::string& text) = 0;
    virtual void ShowMsg(TMsgKind kind, const std::string& text) = 0;
    // True when the user answers Yes.
    virtual bool Confirm(const std::string& text) = 0;
    // As Confirm, calling `meanwhile` every few milliseconds while the question is open; a
    // view without a timer of its own asks without it.
    virtual bool ConfirmMeanwhile(const std::string& text, const std::function<void()>& meanwhile) {
        (void)meanwhile;
        return Confirm(text);
    }
    virtual void SetCaption(const std::string& text) = 0;
    // The hint to close the program first.
    virtual void SetHint(const std::string& text) = 0;
    virtual void SetInstalledVersionLine(const std::string& text) = 0;
    virtual void SetLatestVersionLine(const std::string& text) = 0;
    // Enables the update button exactly when the state allows an update.
    virtual void UpdateButtons() = 0;
    // Shows the progress bar at position 0, or hides it.
    virtual void ShowProgress(bool visible) = 0;
    // Moves the bar to `position` (0 to 100).
    virtual void SetProgressPosition(int position) = 0;
    virtual void ProcessPendingEvents() = 0;
    // The file the user chose in a file-open dialog, nothing when cancelled.
    virtual std::optional<std::string> ChooseFile(const std::string& title,
                                                  const std::string& filterName,
                                                  const std::string& pattern) = 0;
};

// What the window remembers of the program being updated.
struct TUpdaterState {
    TProgramProfile FProfil;
    std::string FDir;  // the program folder, ending in a path separator
    bool FVerzeOK = false;
    int FMajorVerze = 0;
};

// The user picked the program at `index` of the table (or none: -1): the state returns to no
// chosen file, and the window shows that program's caption, hint and empty version lines.
void ChangeProgram(TUpdaterView& view, TUpdaterState& state, int index);

// Asks for the program file, reads its version and the server's latest one, and updates the
// button. False when the user cancelled the dialog: the state is then unchanged. The server is
// asked through `http`, as the update is.
bool SelectProgramFile(THttpLibrary& http, TUpdaterView& view, TUpdaterState& state);

enum class TUpdateOutcome {
    Stopped,   // ended early; the window stays usable
    Finished,  // the new build was started (or failed to start): the updater ends
};

TUpdateOutcome RunUpdate(THttpLibrary& http, TUpdaterView& view, const TUpdaterState& state);

// The major version written before the first "." of an installed version text; nothing when
// the text holds no ".".
std::optional<int> MajorVersionOf(const std::string& versionText);
