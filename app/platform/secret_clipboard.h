#pragma once
// Puts a secret (an access token, a command line holding one) on the
// clipboard marked so that clipboard managers do not keep it in their
// history: the text plus "x-kde-passwordManagerHint" = "secret".

#include <QString>

namespace ostrel::app {

inline constexpr const char* kPasswordManagerHintMime = "x-kde-passwordManagerHint";

void copySecretText(const QString& text);

}  // namespace ostrel::app
