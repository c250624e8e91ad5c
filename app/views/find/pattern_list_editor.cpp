/*
 * Turns the pattern's outline into a column of vertex cards and link rows. Each pattern or
 * database change runs rebuild(), which matches the outline by id with the widgets it already has,
 * makes the missing ones, drops the rest and puts all in order. Each widget sits in a box of its
 * own, made by holder(), whose left margin is the indent.
 */
#include "app/views/find/pattern_list_editor.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/models/pattern_section_model.h"
#include "app/views/find/pattern_vertex_card.h"

namespace ostrel::app {

PatternListEditor::PatternListEditor(FindSectionModel& section, QWidget* parent)
    : QWidget(parent), section_(section), layout_(new QVBoxLayout(this)) {
  layout_->setContentsMargins(12, 12, 12, 12);
  layout_->setSpacing(8);
  layout_->addStretch(1);
  connect(&section_.find(), &FindModel::prototypeChanged, this, &PatternListEditor::rebuild);
  connect(&section_, &FindSectionModel::databaseChanged, this, &PatternListEditor::rebuild);
  rebuild();
}

// A child with no parent, or with the editor as its parent, has no box yet. Adding it to the row
// makes the box its parent, so later calls find that box and change only the inset.
QWidget* PatternListEditor::holder(QWidget* child, int inset) {
  QWidget* box = child->parentWidget();
  if (box == nullptr || box == this) {
    box = new QWidget(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(child);
  }
  box->layout()->setContentsMargins(inset, 0, 0, 0);
  return box;
}

VertexCard* PatternListEditor::card(const kit::Uuid& vertex) const {
  const auto found = cards_.find(vertex);
  return found == cards_.end() ? nullptr : found->second;
}

void PatternListEditor::rebuild() {
  const auto outline = section_.find().prototype().outline();
  std::map<kit::Uuid, VertexCard*, Less> cards;
  std::map<kit::Uuid, LinkRow*, Less> links;
  std::vector<Entry> entries;
  for (const auto& entry : outline) {
    const kit::Uuid id = entry.vertex->id;
    const bool first = entry.link == nullptr;
    VertexCard* card = nullptr;
    if (auto found = cards_.find(id); found != cards_.end()) {
      card = found->second;
      // Taking each reused card out of cards_ leaves there just the ones the outline no longer
      // has.
      cards_.erase(found);
      card->setFirst(first);
      card->refresh();
    } else {
      card = new VertexCard(section_, id, first, false);
    }
    cards.emplace(id, card);
    LinkRow* row = nullptr;
    if (entry.link != nullptr) {
      if (auto found = links_.find(entry.link->id); found != links_.end()) {
        row = found->second;
        links_.erase(found);
        row->setLeadsTo(id);
        row->refresh();
      } else {
        row = new LinkRow(section_, entry.link->id, id);
      }
      links.emplace(entry.link->id, row);
    }
    // At depth 2 the card is inset by 44 and its link row by 32; the first vertex, at depth 0 and
    // without a link, starts at 0.
    entries.push_back({card, entry.depth * 22, row, row ? (entry.depth - 1) * 22 + 10 : 0});
  }
  // Whatever is left has no place in the outline now.
  for (auto& [id, card] : cards_) card->parentWidget()->deleteLater();
  // Deleting the box takes the row with it. It waits for the event loop, so a row whose own signal
  // led to this rebuild is not destroyed while still in use.
  for (auto& [id, row] : links_) row->parentWidget()->deleteLater();
  cards_ = std::move(cards);
  links_ = std::move(links);

  // Boxes go in from the top at a rising index, so the stretch added in the constructor stays
  // below them.
  int index = 0;
  for (const auto& entry : entries) {
    if (entry.linkRow) {
      QWidget* box = holder(entry.linkRow, entry.linkInset);
      layout_->removeWidget(box);
      layout_->insertWidget(index++, box);
      box->show();
    }
    QWidget* box = holder(entry.card, entry.cardInset);
    layout_->removeWidget(box);
    layout_->insertWidget(index++, box);
    box->show();
  }
  entries_ = std::move(entries);
}

}  // namespace ostrel::app
