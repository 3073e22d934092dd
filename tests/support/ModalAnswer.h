#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// What a modal message box showed when it was answered.
struct TShownBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    std::vector<QMessageBox::StandardButton> buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Answers the modal widgets that appear while the code under test runs, as a person would:
// each answer is taken in turn for the next modal widget that is not the one answered before.
// Of several alive at once, only the one made last answers.
class TModalAnswers {
  public:
    using TAnswer = std::function<void(QWidget* modal)>;

    TModalAnswers();
    ~TModalAnswers();
    void Then(TAnswer answer);
    // Presses `button` of the next message box and records what it showed.
    void ThenPress(QMessageBox::StandardButton button);
    // Types `path` into the next file dialog and presses Return; `inspect` sees the dialog first.
    void ThenChooseFile(const std::string& path,
                        std::function<void(QFileDialog&)> inspect = nullptr);
    // Cancels the next file dialog with Escape.
    void ThenCancelFileDialog(std::function<void(QFileDialog&)> inspect = nullptr);
    // Closes the next message box by Escape / by its close box.
    void ThenEscape();
    void ThenCloseBox();

    std::size_t Answered() const { return answered_; }
    // Every answer was used and no box appeared beyond them.
    bool AllAnswered() const { return answered_ == answers_.size() && unexpected_ == 0; }
    // Modal widgets that appeared when no answer was left; each was closed unanswered.
    std::size_t Unexpected() const { return unexpected_; }
    const std::vector<TShownBox>& Boxes() const { return boxes_; }

  private:
    void Poll();
    void RecordBox(QWidget* modal);

    std::vector<TAnswer> answers_;
    std::vector<TShownBox> boxes_;
    std::size_t answered_ = 0;
    std::size_t unexpected_ = 0;
    QPointer<QWidget> last_;  // a box destroyed since may be followed by one at its address
    std::unique_ptr<QTimer> timer_;
};

// Presses the first of `buttons` that `modal` has when it is a message box, and closes it
// otherwise (a box the caller did not expect); tells whether it pressed one.
bool PressOrClose(QWidget* modal, std::initializer_list<QMessageBox::StandardButton> buttons);
// A message box's text, or the title of any other modal widget.
QString BoxText(QWidget* modal);

// Sees the application being asked to quit, which the window does once an update has ended.
class TQuitWatcher : public QObject {
  public:
    bool seen = false;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
