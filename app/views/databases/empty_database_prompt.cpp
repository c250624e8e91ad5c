/*
 * Builds its widgets once and afterwards only rewrites them from state. Every change takes the
 * same path: set database_, loading_ or failure_, then call refresh(), which reads those members
 * and the model's target and ends in fitTexts() to size the result. Model signals about the target
 * or its connections lead to refresh() as well. loadSample() is the one step that finishes later,
 * through a callback that may come after the widget is gone.
 */
#include "app/views/databases/empty_database_prompt.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "app/models/engine_model.h"
#include "app/views/shared/theme.h"

namespace ostrel::app {

EmptyDatabasePrompt::EmptyDatabasePrompt(EngineModel& model, QString database, QWidget* parent)
    : QWidget(parent), model_(model), database_(std::move(database)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->addStretch(1);
  auto* stack = new QVBoxLayout;
  stack->setSpacing(16);
  wordmark_ = new QLabel(QStringLiteral("OstrelDB"), this);
  QFont mark = wordmark_->font();
  mark.setPixelSize(30);
  mark.setWeight(QFont::Bold);
  wordmark_->setFont(mark);
  wordmark_->setAccessibleName(QStringLiteral("OstrelDB"));
  wordmark_->setAlignment(Qt::AlignCenter);
  stack->addWidget(wordmark_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  title_ = new QLabel(this);
  QFont titleFont = title_->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setWeight(QFont::DemiBold);
  title_->setFont(titleFont);
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  message_ = new QLabel(this);
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignCenter);
  // A wrapped label placed centred gets the height of its own guess at a
  // width; a fixed width and the height that width needs show every line.
  message_->setFixedWidth(420);
  message_->setForegroundRole(QPalette::PlaceholderText);
  texts->addWidget(title_, 0, Qt::AlignHCenter);
  texts->addWidget(message_, 0, Qt::AlignHCenter);
  stack->addLayout(texts);
  auto* buttons = buttons_ = new QBoxLayout(QBoxLayout::LeftToRight);
  buttons->setSpacing(12);
  buttons->addStretch(1);
  sample_ = new QPushButton(this);
  markProminentButton(sample_);
  sample_->setMinimumHeight(32);
  connect_ = new QPushButton(tr("Connect to a Server…"), this);
  connect_->setMinimumHeight(32);
  buttons->addWidget(sample_);
  buttons->addWidget(connect_);
  buttons->addStretch(1);
  stack->addLayout(buttons);
  failureLabel_ = new QLabel(this);
  failureLabel_->setWordWrap(true);
  failureLabel_->setAlignment(Qt::AlignCenter);
  QPalette red = failureLabel_->palette();
  red.setColor(QPalette::WindowText, Theme::danger(palette()));
  failureLabel_->setPalette(red);
  stack->addWidget(failureLabel_);
  outer->addLayout(stack);
  outer->addStretch(1);

  connect(sample_, &QPushButton::clicked, this, &EmptyDatabasePrompt::loadSample);
  connect(connect_, &QPushButton::clicked, this, &EmptyDatabasePrompt::connectRequested);
  connect(&model_, &EngineModel::targetChanged, this, &EmptyDatabasePrompt::refresh);
  connect(&model_, &EngineModel::connectionsChanged, this, &EmptyDatabasePrompt::refresh);
  // The title, the message and the sample button have no text until this call. It has to come
  // last, since refresh() touches both buttons and the failure label and fitTexts() needs the
  // layout.
  refresh();
}

void EmptyDatabasePrompt::setDatabase(QString database) {
  // Setting the same name again returns early, so a running load keeps its "Loading…" and a
  // failure stays on show.
  if (database_ == database) return;
  database_ = std::move(database);
  loading_ = false;
  failure_.clear();
  refresh();
}

void EmptyDatabasePrompt::refresh() {
  const bool local = !model_.remoteTarget();
  if (local) {
    title_->setText(tr("Welcome. Your database is empty."));
    message_->setText(
        tr("Start with a small sample graph to look around, or connect to a server that already has data."));
  } else {
    title_->setText(tr("This database is empty"));
    message_->setText(tr("Nothing in \"%1\" on %2 yet. Write to it from the Console, or switch to another database.")
                          .arg(database_, model_.targetName()));
  }
  // Visibility and texts are set before fitTexts() runs, because it measures the title and leaves
  // a hidden sample button out of the row's width.
  sample_->setVisible(local);
  sample_->setText(loading_ ? tr("Loading…") : tr("Load Sample Graph"));
  sample_->setEnabled(!loading_);
  failureLabel_->setText(failure_);
  failureLabel_->setVisible(!failure_.isEmpty());
  fitTexts();
}

void EmptyDatabasePrompt::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitTexts();
}

// Works from the width inside the outer margins, but never from less than 160. A prompt 600 wide
// has room for 600 - 24 - 24 = 552, so the message takes its full 420; at 300 the room is 252 and
// so is the message.
void EmptyDatabasePrompt::fitTexts() {
  const QMargins margins = layout()->contentsMargins();
  const int room = std::max(160, width() - margins.left() - margins.right());
  // The title is as wide as its text on one line plus a little slack, and wraps only when that
  // exceeds the room. Its height is then asked for at that width.
  const int title = std::min(room, title_->fontMetrics().horizontalAdvance(title_->text()) + 4);
  title_->setFixedWidth(title);
  title_->setMinimumHeight(title_->heightForWidth(title));
  message_->setFixedWidth(std::min(420, room));
  message_->setMinimumHeight(message_->heightForWidth(message_->width()));
  // The two buttons side by side when they fit, else one above the other.
  const int side = (sample_->isVisibleTo(this) ? sample_->sizeHint().width() + buttons_->spacing() : 0) +
                   connect_->sizeHint().width();
  // With buttons 150 and 160 wide and spacing 12, side is 322: a row fits in a room of 552, while
  // 252 stacks them. isVisibleTo(this) asks whether the button would show along with the prompt,
  // so the sum also holds before the prompt is first shown, when isVisible() is false.
  buttons_->setDirection(side <= room ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
}

void EmptyDatabasePrompt::loadSample() {
  if (loading_) return;
  // Set and shown before the model is called, so the button is already disabled while the load
  // runs and the callback has the last word.
  loading_ = true;
  failure_.clear();
  refresh();
  // The callback can outlive the prompt. A QPointer turns null when its widget is destroyed, which
  // a captured this would not.
  QPointer<EmptyDatabasePrompt> self(this);
  model_.loadSampleGraph(database_, [self](kit::Result<void> loaded) {
    if (!self) return;
    // Success needs no branch, as failure_ was cleared at the start. loading_ is dropped either
    // way, so the button works again after a failure.
    if (!loaded) self->failure_ = tr("Couldn't load the sample: ") + EngineModel::describeForUser(loaded.error());
    self->loading_ = false;
    self->refresh();
  });
}

}  // namespace ostrel::app
