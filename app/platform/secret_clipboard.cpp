/*
 * Builds one clipboard entry that carries both the text and the hint, so that a clipboard manager
 * receives them together.
 */
#include "app/platform/secret_clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace ostrel::app {

void copySecretText(const QString& text) {
  auto* data = new QMimeData;
  data->setText(text);
  data->setData(QString::fromLatin1(kPasswordManagerHintMime), QByteArrayLiteral("secret"));
  QGuiApplication::clipboard()->setMimeData(data);  // the clipboard owns it
}

}  // namespace ostrel::app
