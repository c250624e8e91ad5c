#pragma once
// A saved remote server and the stored list of them. The list is JSON
// under the setting "savedConnections" (a data value holding a JSON array of
// {"id","name","host","port","username","authDatabase"} and, for a server the
// user chose to reach without encryption, "unencrypted": true); each password is a
// secret of its own (service "ostrel.desktop.connection", account the id in
// upper-case canonical form) and never part of the JSON.

#include <QString>
#include <QUuid>

#include <map>
#include <vector>

#include "kit/workspace/settings_store.h"

namespace ostrel::app {

struct SavedConnection {
  QUuid id;
  QString name;
  QString host;
  quint16 port = 0;
  QString username;      // empty: no login, and no password is kept
  QString authDatabase;  // the database given with the login
  // The user's remembered choice to reach a host that is not this machine
  // without TLS. Off: such a host is dialled over TLS with verification.
  bool unencrypted = false;

  bool operator==(const SavedConnection&) const = default;

  // Whether a stored password still belongs to `other`: the same server,
  // user and login database. An edited target needs its password again.
  bool sameLogin(const SavedConnection& other) const {
    return host == other.host && port == other.port && username == other.username &&
           authDatabase == other.authDatabase && unencrypted == other.unencrypted;
  }

  static constexpr const char* kPasswordService = "ostrel.desktop.connection";
  static constexpr const char* kSecretService = "ostrel.desktop.secret";
  // The secret account of this connection's password.
  QString account() const { return id.toString(QUuid::WithoutBraces).toUpper(); }

  // The stored list; empty when missing or when any object is malformed.
  static std::vector<SavedConnection> loadAll(const kit::SettingsStore& settings);
  static void saveAll(const std::vector<SavedConnection>& connections, kit::SettingsStore& settings);

  // Whether each connection's password is in the secret store, as the app
  // last learnt it (saving the connection, reading the password to connect):
  // the setting "savedConnectionPasswordInStore", a data value holding a JSON
  // object from account to true (in the store) or false (none there). The
  // editor says what an empty password field does from it, without reading
  // the store, which may ask the user to unlock a keyring. Missing or
  // malformed: nothing is known.
  static std::map<QUuid, bool> loadPasswordsInStore(const kit::SettingsStore& settings);
  static void savePasswordsInStore(const std::map<QUuid, bool>& inStore, kit::SettingsStore& settings);
};

}  // namespace ostrel::app
