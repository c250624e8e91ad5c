/*
 * Shows the places of one request in a window and keeps track of the windows that are open. A
 * window with a sidebar lists the places in groups; choosing a row sets the selection, which
 * replaces the detail pane with a new view and then marks the matching row. The place's id ties
 * rows, selection and view together. The window registry uses the request's JSON as its key, so
 * opening an equal request again brings the existing window forward.
 */
#include "app/views/documents/place_window.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QSplitter>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/views/documents/place_view.h"

namespace ostrel::app {

PlaceWindow::PlaceWindow(EngineModel& model, kit::PlaceRequest request, FileActions& files, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model), files_(files), request_(std::move(request)) {
  setWindowTitle(PlaceWindowModel::title(request_) + QStringLiteral(" \u2014 ") + PlaceWindowModel::subtitle(request_));
  resize(820, 900);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  split_ = new QSplitter(Qt::Horizontal, this);
  split_->setChildrenCollapsible(false);
  layout->addWidget(split_);

  if (PlaceWindowModel::hasSidebar(request_)) {
    sidebar_ = new QTreeWidget(split_);
    sidebar_->setObjectName("sidebar");
    sidebar_->setHeaderHidden(true);
    sidebar_->setRootIsDecorated(false);
    sidebar_->setWordWrap(true);
    sidebar_->setMinimumWidth(220);
    sidebar_->setMaximumWidth(420);
    for (const auto& group : PlaceWindowModel::groups(request_)) {
      auto* section = new QTreeWidgetItem(sidebar_, {group.header});
      // Enabled but not selectable, so a group heading cannot be picked like a place.
      section->setFlags(Qt::ItemIsEnabled);
      QFont bold = section->font(0);
      bold.setBold(true);
      section->setFont(0, bold);
      for (const auto index : group.places) {
        const auto& place = request_.places[index];
        auto* row = new QTreeWidgetItem(section, {PlaceViewModel::sectionHeading(place)});
        row->setData(0, Qt::UserRole, QString::fromStdString(place.id()));
        row->setToolTip(0, row->text(0));
      }
      section->setExpanded(true);
    }
    connect(sidebar_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
      if (!item) return;
      const QString id = item->data(0, Qt::UserRole).toString();
      // Headings carry no id, so moving onto one keeps the shown place.
      if (!id.isEmpty()) select(id);
    });
    split_->addWidget(sidebar_);
  }
  // Before anything is chosen, the first place is.
  if (!request_.places.empty()) selection_ = QString::fromStdString(request_.places.front().id());
  // Called directly and not through select(), so that a request without places still gets its "No
  // Sections" label.
  showPlace();
  // Together the window's initial width of 820.
  if (sidebar_) split_->setSizes({280, 540});
}

// Choosing the selected place again does nothing; a rebuild would reset the view's state.
void PlaceWindow::select(const QString& placeID) {
  if (selection_ == placeID) return;
  selection_ = placeID;
  showPlace();
}

void PlaceWindow::showPlace() {
  QWidget* next = nullptr;
  // Cleared first, so that it does not keep pointing to the old view when there is no place to
  // show.
  placeView_ = nullptr;
  const auto index = PlaceWindowModel::shownPlace(request_, selection_);
  if (!index) {
    auto* none = new QLabel("No Sections");
    none->setObjectName("noSections");
    none->setAlignment(Qt::AlignCenter);
    next = none;
  } else {
    // A fresh view per place: its state starts again from its defaults.
    placeView_ = new PlaceView(model_, request_.places[*index], QString::fromStdString(request_.database),
                               PlaceWindowModel::subject(request_), files_);
    next = placeView_;
  }
  if (detail_) {
    // The pane's index is looked up because it depends on whether there is a sidebar.
    split_->replaceWidget(split_->indexOf(detail_), next);
    detail_->deleteLater();
  } else {
    split_->addWidget(next);
  }
  split_->setStretchFactor(split_->indexOf(next), 1);
  detail_ = next;
  if (sidebar_ && index) {
    // Mark the row of the shown place (the first row with its id).
    const QString id = QString::fromStdString(request_.places[*index].id());
    for (int g = 0; g < sidebar_->topLevelItemCount(); ++g) {
      auto* section = sidebar_->topLevelItem(g);
      for (int r = 0; r < section->childCount(); ++r)
        if (section->child(r)->data(0, Qt::UserRole).toString() == id) {
          // If two rows share an id, the one the user chose stays current instead of jumping to
          // the first.
          if (sidebar_->currentItem() && sidebar_->currentItem()->data(0, Qt::UserRole).toString() == id) return;
          // Keeps this change of row from coming back through currentItemChanged into select().
          const QSignalBlocker quiet(sidebar_);
          sidebar_->setCurrentItem(section->child(r));
          return;
        }
    }
  }
}

PlaceWindows::PlaceWindows(EngineModel& model, FileActions& files, QObject* parent)
    : QObject(parent), model_(model), files_(files) {}

// Deletes the windows still open; slots of windows already destroyed are null and are skipped.
PlaceWindows::~PlaceWindows() {
  for (auto& [key, window] : windows_)
    if (window) delete window.data();
}

// A closed window deletes itself and leaves a null slot under its key, so the next equal request
// builds a new window there.
PlaceWindow* PlaceWindows::open(const kit::PlaceRequest& request) {
  const std::string key = request.toJson();
  auto& slot = windows_[key];
  if (!slot) {
    slot = new PlaceWindow(model_, request, files_);
    slot->setAttribute(Qt::WA_DeleteOnClose);
  }
  slot->show();
  slot->raise();
  slot->activateWindow();
  return slot.data();
}

// Counts live windows, not map entries, as the slots of closed windows remain.
std::size_t PlaceWindows::openCount() const {
  std::size_t count = 0;
  for (const auto& [key, window] : windows_)
    if (window) ++count;
  return count;
}

}  // namespace ostrel::app
