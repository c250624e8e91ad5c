/*
 * Asks for confirmation, runs the reset through the onReset callback and waits for its outcome.
 * While working_ is set both buttons are disabled and further calls to reset() return at once.
 * Success closes the dialog; a failure shows its text and makes the buttons usable for another
 * try. The derived class supplies onReset and passes in the counts whenever they change.
 */
#include "app/views/settings/reset_knowledge_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/views/shared/theme.h"

namespace ostrel::app {

ResetKnowledgeSheetBase::ResetKnowledgeSheetBase(QWidget* parent) : QDialog(parent) {
  setFixedWidth(460);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(12);
  auto* title = new QLabel(tr("Reset Knowledge?"), this);
  QFont font = title->font();
  font.setBold(true);
  // Relative to the platform's own font size: 10 points become 13.
  font.setPointSizeF(font.pointSizeF() * 1.3);
  title->setFont(font);
  column->addWidget(title);
  counts_ = new QLabel(this);
  counts_->setWordWrap(true);
  column->addWidget(counts_);
  auto* explanation = new QLabel(tr("A copy of the brain is saved in this workspace's backups folder first. Your "
                                    "documents are not touched; ask an assistant to read them again afterwards."),
                                 this);
  explanation->setWordWrap(true);
  setSecondaryText(explanation);
  column->addWidget(explanation);
  failure_ = new QLabel(this);
  failure_->setWordWrap(true);
  QPalette red = failure_->palette();
  red.setColor(QPalette::WindowText, QColor(0xc6, 0x28, 0x28));
  failure_->setPalette(red);
  failure_->hide();
  column->addWidget(failure_);
  auto* row = new QHBoxLayout;
  row->addStretch();
  cancel_ = new QPushButton(tr("Cancel"), this);
  reset_ = new QPushButton(tr("Reset Knowledge"), this);
  reset_->setDefault(true);
  row->addWidget(cancel_);
  row->addWidget(reset_);
  column->addLayout(row);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  connect(reset_, &QPushButton::clicked, this, &ResetKnowledgeSheetBase::reset);
  // No figures are known yet, so the label starts hidden and can't show zeros as if they were
  // real.
  showCounts(std::nullopt);
}

QString ResetKnowledgeSheetBase::countsText(const KnowledgeCounts& c) {
  return tr("This removes what assistants read from your documents: %1 documents, %2 sections and %3 concepts. The "
            "%4 things they remembered stay.")
      .arg(c.documents)
      .arg(c.sections)
      .arg(c.concepts)
      .arg(c.memoryNodes);
}

// nullopt means the figures are unknown and hides the label; a count of 0 is a known value and is
// shown.
void ResetKnowledgeSheetBase::showCounts(std::optional<KnowledgeCounts> counts) {
  counts_->setVisible(counts.has_value());
  counts_->setText(counts ? countsText(*counts) : QString());
}

// Hides QWidget::update(): called on this class it sets the buttons, it doesn't schedule a
// repaint.
void ResetKnowledgeSheetBase::update() {
  reset_->setEnabled(!working_);
  cancel_->setEnabled(!working_);
}

void ResetKnowledgeSheetBase::reset() {
  if (working_ || !onReset) return;
  // Set before onReset runs, because the completion may be called before onReset returns and must
  // find the flag to clear.
  working_ = true;
  failure_->hide();
  update();
  // The sheet may be destroyed before the outcome arrives, so the completion holds a QPointer and
  // does nothing once that is null.
  onReset([guard = QPointer<ResetKnowledgeSheetBase>(this)](std::expected<void, QString> outcome) {
    if (!guard) return;
    // working_ stays set on success, so the closing sheet can't start a second reset.
    if (outcome) return guard->accept();
    guard->failure_->setText(tr("Couldn't reset: %1").arg(outcome.error()));
    guard->failure_->show();
    guard->working_ = false;
    guard->update();
  });
}

}  // namespace ostrel::app
