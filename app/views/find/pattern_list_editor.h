#pragma once
// The list editor: the pattern as an indented outline, each vertex card
// below the row of the link that reaches it (card at depth x 22, its link
// row at (depth - 1) x 22 + 10). Cards and rows are kept by id across
// changes, so a field being typed in keeps its focus.

#include <QWidget>
#include <map>

#include "kit/patterns/prototype.h"

class QVBoxLayout;

namespace ostrel::app {

class FindSectionModel;
class LinkRow;
class VertexCard;

class PatternListEditor : public QWidget {
  Q_OBJECT
 public:
  explicit PatternListEditor(FindSectionModel& section, QWidget* parent = nullptr);

  void rebuild();
  // The cards and link rows in outline order, with their insets.
  struct Entry {
    VertexCard* card;
    int cardInset;
    LinkRow* linkRow;  // null for the first vertex
    int linkInset;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  VertexCard* card(const kit::Uuid& vertex) const;

 private:
  struct Less {
    bool operator()(const kit::Uuid& a, const kit::Uuid& b) const { return a.bytes < b.bytes; }
  };
  QWidget* holder(QWidget* child, int inset);

  FindSectionModel& section_;
  QVBoxLayout* layout_;
  std::map<kit::Uuid, VertexCard*, Less> cards_;
  std::map<kit::Uuid, LinkRow*, Less> links_;
  std::vector<Entry> entries_;
};

}  // namespace ostrel::app
