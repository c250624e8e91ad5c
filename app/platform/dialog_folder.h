#pragma once
// Where the app's file dialogs open: in the folder the user last chose a
// file or folder in (during this run), else in the home folder; never in
// the process's working directory, which is wherever the app happened to be
// started from.
//
// GUI thread only.

#include <QString>

namespace ostrel::app::DialogFolder {

// The folder a dialog opens in.
QString start();
// start() with `suggestedName` in it, for a save dialog; a suggestion that
// already holds a folder stays as given.
QString startWith(const QString& suggestedName);
// Keeps the folder of a chosen file, or a chosen folder itself. Empty
// (a cancelled dialog) keeps what was there.
void rememberFile(const QString& chosenFile);
void rememberFolder(const QString& chosenFolder);

}  // namespace ostrel::app::DialogFolder
