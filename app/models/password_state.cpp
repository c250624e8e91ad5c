/*
 * Turns a PasswordState into wording through two switches over the same states: passwordSentence
 * tells where the password stands, passwordFieldHint what an empty field leads to. Several states
 * share one hint, while each state but noLogin has a sentence of its own. Both give an empty
 * string for noLogin.
 */
#include "app/models/password_state.h"

#include <QCoreApplication>

namespace ostrel::app {
namespace {

// Free functions have no class to lend them a translation context, so it is named here.
QString tr(const char* text) { return QCoreApplication::translate("PasswordState", text); }

}  // namespace

QString passwordSentence(PasswordState state, const QString& name) {
  switch (state) {
    case PasswordState::noLogin: return {};
    case PasswordState::inStore: return tr("The password of %1 is saved in the secret service.").arg(name);
    case PasswordState::maybeInStore:
      return tr("The password of %1 may be saved in the secret service: it has not been read yet.").arg(name);
    case PasswordState::keptForSession:
      return tr("The password typed for %1 is kept until the app quits.").arg(name);
    case PasswordState::notSaved: return tr("No password is saved for %1.").arg(name);
    case PasswordState::noSecretStore: return tr("No secret store: no password is kept for %1.").arg(name);
    case PasswordState::noService: return tr("No secret service is running, so no password is kept for %1.").arg(name);
    case PasswordState::refused:
      return tr("The secret service refused access to the password of %1: its keyring stayed locked.").arg(name);
    case PasswordState::storeFailed:
      return tr("The secret service failed, so the password of %1 can't be read or kept.").arg(name);
    case PasswordState::lockedSinceSaved:
      return tr("The secret service gave no password for %1, although it was saved there: its keyring may be locked.")
          .arg(name);
    // No record says the password was saved, as one does for lockedSinceSaved, so both possible
    // causes are named.
    case PasswordState::noneGiven:
      return tr("The secret service holds no password for %1: none was saved, or its keyring is locked.").arg(name);
  }
  // Reached only by a value outside the enumeration; without a default label, compilers can warn
  // when a new state has no case.
  return {};
}

QString passwordFieldHint(PasswordState state) {
  switch (state) {
    case PasswordState::noLogin: return {};
    case PasswordState::inStore: return tr("Leave empty to keep the saved one");
    case PasswordState::keptForSession: return tr("Leave empty to use the kept one");
    // The store may hold one it did not give.
    case PasswordState::maybeInStore:
    case PasswordState::refused:
    case PasswordState::storeFailed:
    case PasswordState::lockedSinceSaved:
    case PasswordState::noneGiven: return tr("Leave empty to keep the saved one, if any");
    // Nothing is kept in these states, so the hint announces a prompt instead of a saved password.
    case PasswordState::notSaved:
    case PasswordState::noSecretStore:
    case PasswordState::noService: return tr("Leave empty to be asked when connecting");
  }
  return {};
}

}  // namespace ostrel::app
