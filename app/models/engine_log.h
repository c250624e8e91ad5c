#pragma once
// The engine model's log, "ostrel.desktop.engine", to standard error. Lines
// name folders, ports, databases, labels and operations; never a
// statement's text, a password or a token.

#include <QLoggingCategory>

namespace ostrel::app {
Q_DECLARE_LOGGING_CATEGORY(engineLog)
}
