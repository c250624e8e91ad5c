#pragma once
// The form for one saved connection: name, host, port, user name, password
// and login database. An empty password field keeps the stored password
// (when the server, user and login database stay the same).

#include <QDialog>

#include <optional>

#include "app/models/saved_connection.h"

class QLineEdit;
class QSpinBox;

namespace ostrel::app {

class ConnectionDialog : public QDialog {
  Q_OBJECT
 public:
  explicit ConnectionDialog(const SavedConnection& connection, QWidget* parent = nullptr);

  SavedConnection connection() const;
  // The typed password, or none when the field was left empty.
  std::optional<QString> password() const;

 private:
  QUuid id_;
  QLineEdit* name_;
  QLineEdit* host_;
  QSpinBox* port_;
  QLineEdit* username_;
  QLineEdit* password_;
  QLineEdit* authDatabase_;
};

}  // namespace ostrel::app
