#pragma once
// Switching between this computer's engine and saved servers:
// ConnectionCard (the sidebar card with its list of targets),
// RemoteBanner (the slim bar above the current section while a server is
// the target), ManageConnectionsSheet (the saved list) and
// ConnectionEditor (one connection: edit, test, save, delete).
//
// All of them show EngineModel's state and change it only through its
// operations. Stored passwords are never shown or prefilled.

#include <QDialog>
#include <QFrame>
#include <QPointer>

#include "app/models/engine_model.h"
#include "app/models/management_rules.h"
#include "app/views/shared/sidebar_card.h"

class QLabel;
class QLineEdit;
class QCheckBox;
class QPushButton;
class QListWidget;
class QSpinBox;
class QProgressBar;
class QStackedWidget;
class QVBoxLayout;

namespace ostrel::app {

class ConnectionEditor : public QDialog {
  Q_OBJECT
 public:
  ConnectionEditor(EngineModel& model, SavedConnection connection, QWidget* parent = nullptr);

  SavedConnection draft() const;
  bool isNew() const;
  QString title() const;
  // The typed password, or none when the field is empty.
  std::optional<QString> typedPassword() const;
  // Runs the test; the result shows in the form.
  void test();
  // Saves, and closes once the secret store has taken the typed password.
  // When it did not (no secret service, or one that refuses), the editor
  // stays and says so: the connection is saved without it, and "Keep for
  // This Session" keeps it in memory until the app quits.
  void save();
  bool saving() const { return saving_; }
  // After a save whose password was not kept: keeps it for the session, or not, and closes.
  void keepForSession();
  void closeWithoutKeeping();
  // Deletes after `confirm` answers yes (tests answer without a window).
  void requestDelete();
  std::function<bool(const QString& title, const QString& message)> confirm;

  QLineEdit* nameField() const { return name_; }
  QLineEdit* hostField() const { return host_; }
  QSpinBox* portField() const { return port_; }
  QLineEdit* userField() const { return user_; }
  QLineEdit* passwordField() const { return password_; }
  QLineEdit* authField() const { return auth_; }
  QCheckBox* unencryptedBox() const { return unencrypted_; }
  QLabel* noteLabel() const { return note_; }
  // What is known of the saved password (EngineModel::passwordText).
  QLabel* passwordNote() const { return passwordNote_; }
  QLabel* resultLabel() const { return result_; }
  QPushButton* testButton() const { return test_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* deleteButton() const { return delete_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* keepButton() const { return keep_; }
  QPushButton* dontKeepButton() const { return dontKeep_; }
  bool testing() const { return testing_; }

 private:
  void saved(std::optional<QString> failure);
  void update();

  EngineModel& model_;
  SavedConnection original_;
  QLabel* heading_;
  QLineEdit* name_;
  QLineEdit* host_;
  QSpinBox* port_;
  QLineEdit* user_;
  QLineEdit* password_;
  QLineEdit* auth_;
  QCheckBox* unencrypted_;
  QLabel* passwordLabel_;
  QLabel* authLabel_;
  QLabel* passwordNote_;
  QLabel* note_;
  QLabel* result_;
  QPushButton* delete_;
  QPushButton* test_;
  QPushButton* cancel_;
  QPushButton* save_;
  QPushButton* keep_;
  QPushButton* dontKeep_;
  bool testing_ = false;
  bool saving_ = false;
  bool notKept_ = false;  // a save's password was not kept: only the keep choice is offered
  std::optional<QString> savedPassword_;
  std::uint64_t testGeneration_ = 0;
};

class ManageConnectionsSheet : public QDialog {
  Q_OBJECT
 public:
  explicit ManageConnectionsSheet(EngineModel& model, QWidget* parent = nullptr);

  // Opens the editor for a new connection or a saved one; returns it (shown
  // non-modally, so tests can drive it).
  ConnectionEditor* addConnection();
  ConnectionEditor* edit(const SavedConnection& connection);
  // Starts connecting and closes the sheet at once.
  void connectTo(const SavedConnection& connection);
  // Row texts: "<name>" and "<host>:<port>[ · <user>]".
  QStringList rowTexts() const;

 private:
  void rebuild();

  EngineModel& model_;
  QStackedWidget* stack_;
  QVBoxLayout* rows_;
};

// The connection card; its list: "This Computer", each saved connection,
// "Manage Connections…".
class ConnectionCard : public SidebarCard {
  Q_OBJECT
 public:
  explicit ConnectionCard(EngineModel& model, QWidget* parent = nullptr);

  // Closes the list; switches unless `target` is current.
  void select(std::optional<QUuid> target);
  // Closes the list and shows the manage sheet.
  ManageConnectionsSheet* manage();
  // Which row of the list carries the check mark (-1: none; 0: this computer).
  int checkedRow() const;

 private:
  void update();
  void rebuildList();

  EngineModel& model_;
  QPointer<ManageConnectionsSheet> sheet_;
};

class RemoteBanner : public QFrame {
  Q_OBJECT
 public:
  explicit RemoteBanner(EngineModel& model, QWidget* parent = nullptr);

  BannerState state() const { return state_; }
  QString text() const;
  QPushButton* retryButton() const { return retry_; }
  QPushButton* useLocalButton() const { return useLocal_; }
  void retry();
  void useThisComputer();

 private:
  void update();

  EngineModel& model_;
  BannerState state_;
  QLabel* symbol_;
  QLabel* text_;
  QProgressBar* spinner_;
  QPushButton* retry_;
  QPushButton* useLocal_;
};

}  // namespace ostrel::app
