/*
 * Builds a one-row bar and decides in update() whether it is seen. Three AssistantModel signals
 * and the Dismiss button lead to update(), which reads the model afresh, so the bar holds no state
 * but the notice last dismissed. The constructor ends with the same call, because the signals tell
 * of later changes and not of a notice already there.
 */
#include "app/views/settings/token_notice_banner.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

#include "app/models/assistant_model.h"

namespace ostrel::app {

TokenNoticeBanner::TokenNoticeBanner(AssistantModel& assistant, QWidget* parent)
    : QFrame(parent), assistant_(assistant) {
  setObjectName(QStringLiteral("tokenNotice"));
  setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 8, 12, 8);
  row->setSpacing(8);
  symbol_ = new QLabel(this);
  symbol_->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16, 16));
  text_ = new QLabel(this);
  text_->setWordWrap(true);
  show_ = new QPushButton(tr("Show in Settings"), this);
  dismiss_ = new QPushButton(tr("Dismiss"), this);
  row->addWidget(symbol_);
  row->addWidget(text_, 1);
  row->addWidget(show_);
  row->addWidget(dismiss_);
  connect(show_, &QPushButton::clicked, this, &TokenNoticeBanner::settingsRequested);
  connect(dismiss_, &QPushButton::clicked, this, &TokenNoticeBanner::dismiss);
  connect(&assistant_, &AssistantModel::tokenNoticeChanged, this, &TokenNoticeBanner::update);
  connect(&assistant_, &AssistantModel::mcpEnabledChanged, this, &TokenNoticeBanner::update);
  connect(&assistant_, &AssistantModel::workspaceChanged, this, &TokenNoticeBanner::update);
  update();
}

QString TokenNoticeBanner::text() const { return text_->text(); }

// Keeps the notice's text rather than a flag: with "A" dismissed, a notice "B" brings the bar
// back, and a return to "A" hides it again.
void TokenNoticeBanner::dismiss() {
  dismissed_ = assistant_.tokenNotice();
  update();
}

void TokenNoticeBanner::update() {
  const QString notice = assistant_.tokenNotice();
  // Only while assistants are served: with the endpoint off no assistant
  // meets the token, and Settings says it beside the switch.
  const bool served = assistant_.mcpEnabled() && assistant_.workspace() && assistant_.workspace()->manifest.ragEnabled;
  text_->setText(notice);
  text_->setToolTip(notice);
  // Hidden rather than emptied, so the layout gives its row back to the sections.
  setVisible(served && !notice.isEmpty() && notice != dismissed_);
}

}  // namespace ostrel::app
