/*
 * Shows a saved connection in a form and builds a new value from the fields on request. The
 * constructor fills the widgets and ties Save to a host that is not blank; connection() and
 * password() read the fields at the moment they are called and store nothing.
 */
#include "app/views/connections/connection_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

namespace ostrel::app {

// A null id gets a fresh one here, once, so repeated calls of connection() return the same id.
ConnectionDialog::ConnectionDialog(const SavedConnection& connection, QWidget* parent)
    : QDialog(parent), id_(connection.id.isNull() ? QUuid::createUuid() : connection.id) {
  setWindowTitle(tr("Server Connection"));
  auto* form = new QFormLayout(this);
  name_ = new QLineEdit(connection.name, this);
  host_ = new QLineEdit(connection.host, this);
  host_->setPlaceholderText(QStringLiteral("127.0.0.1"));
  port_ = new QSpinBox(this);
  port_->setRange(1, 65535);
  // Port 0 counts as unset and becomes 8080; the range alone would raise it to 1.
  port_->setValue(connection.port == 0 ? 8080 : connection.port);
  username_ = new QLineEdit(connection.username, this);
  username_->setPlaceholderText(tr("none: no login"));
  password_ = new QLineEdit(this);
  password_->setEchoMode(QLineEdit::Password);
  password_->setPlaceholderText(tr("leave empty to keep the stored one"));
  authDatabase_ = new QLineEdit(connection.authDatabase, this);
  form->addRow(tr("Name:"), name_);
  form->addRow(tr("Host:"), host_);
  form->addRow(tr("Port:"), port_);
  form->addRow(tr("User name:"), username_);
  form->addRow(tr("Password:"), password_);
  form->addRow(tr("Login database:"), authDatabase_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
  form->addRow(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto updateSave = [this, buttons] {
    buttons->button(QDialogButtonBox::Save)->setEnabled(!host_->text().trimmed().isEmpty());
  };
  connect(host_, &QLineEdit::textChanged, this, updateSave);
  // Called once by hand, because the host text was set before the signal was connected.
  updateSave();
}

SavedConnection ConnectionDialog::connection() const {
  // Also the fallback name: a blank name with host " db1 " gives "db1".
  const QString host = host_->text().trimmed();
  return {id_,
          name_->text().trimmed().isEmpty() ? host : name_->text().trimmed(),
          host,
          static_cast<quint16>(port_->value()),
          username_->text().trimmed(),
          authDatabase_->text().trimmed()};
}

std::optional<QString> ConnectionDialog::password() const {
  // Not trimmed, so a password of spaces counts as typed.
  if (password_->text().isEmpty()) return std::nullopt;
  return password_->text();
}

}  // namespace ostrel::app
