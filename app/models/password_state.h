#pragma once
// What the app can tell the user of a saved server's password: one state,
// worked out by EngineModel::passwordState from what the secret store last
// answered for that password in this session and from the app's record of
// where the password went, and one sentence per state. Every place that
// speaks of the password (the connection editor, its Test, the password
// prompt, the banner after a cancelled prompt) says that sentence, so two
// places never say different things of one state.

#include <QString>

namespace ostrel::app {

enum class PasswordState {
  noLogin,           // no user name: no password is sent
  inStore,           // the secret store holds it (saved, or read, there)
  maybeInStore,      // saved before the app kept a record of where, and not read since
  keptForSession,    // typed in this session and kept in memory until the app quits
  notSaved,          // none was given for this login, or the store did not keep it
  noSecretStore,     // the app runs without a secret store
  noService,         // no secret service runs
  refused,           // the secret service refused (a keyring whose unlock was cancelled)
  storeFailed,       // the secret service failed
  lockedSinceSaved,  // saved there, but the store gave none: its keyring is locked
  noneGiven,         // the store gave none, and no record says it was saved there
};

// The sentence of `state` for the server named `name`; empty for noLogin.
QString passwordSentence(PasswordState state, const QString& name);

// What the editor's password field says leaving it empty does.
QString passwordFieldHint(PasswordState state);

}  // namespace ostrel::app
