#pragma once
// TokenNoticeBanner: the slim bar above the main window's sections that says
// what happened to the assistant's access token at launch (a keyring left
// locked, no secret service, a token that could not be kept), while the
// workspace's assistant endpoint is on: assistants set up before are locked
// out until they get the new command, and the user should hear it where
// they work, not only in Settings. "Show in Settings" asks for the
// Assistant tab; "Dismiss" hides the bar until the notice changes.
//
// A view over AssistantModel; GUI thread only.

#include <QFrame>

class QLabel;
class QPushButton;

namespace ostrel::app {

class AssistantModel;

class TokenNoticeBanner : public QFrame {
  Q_OBJECT
 public:
  explicit TokenNoticeBanner(AssistantModel& assistant, QWidget* parent = nullptr);

  QString text() const;
  QPushButton* showButton() const { return show_; }
  QPushButton* dismissButton() const { return dismiss_; }
  void dismiss();

 signals:
  void settingsRequested();

 private:
  void update();

  AssistantModel& assistant_;
  QLabel* symbol_;
  QLabel* text_;
  QPushButton* show_;
  QPushButton* dismiss_;
  QString dismissed_;  // the notice the user dismissed
};

}  // namespace ostrel::app
