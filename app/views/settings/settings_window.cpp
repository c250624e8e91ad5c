/*
 * Assembles the settings dialog from tabs and places it over a given area of the screen. The
 * General tab is defined here and works directly on the settings store, the Server tab gets the
 * engine model, and the MCP and RAG tabs hold widgets handed in by the caller or a short text when
 * there are none. Each real pane is wrapped in a scroll area that follows the window's width. The
 * General tab's workspace details come in separately through setWorkspace().
 */
#include "app/views/settings/settings_window.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "app/models/appearance.h"
#include "app/views/settings/server_pane.h"

namespace ostrel::app {

GeneralSettings::GeneralSettings(kit::SettingsStore& settings, QWidget* parent) : QWidget(parent), settings_(settings) {
  auto* column = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  appearance_ = new QComboBox(this);
  // The translated label is only for display; the raw value travels as item data, and both saving
  // and reloadAppearance() go by it.
  for (const auto& option : kAppearanceOptions)
    appearance_->addItem(tr(option.label), QString::fromLatin1(option.raw.data(), static_cast<qsizetype>(option.raw.size())));
  form->addRow(tr("Appearance"), appearance_);
  column->addLayout(form);

  workspace_ = new QGroupBox(tr("Workspace"), this);
  auto* workspaceForm = new QFormLayout(workspace_);
  name_ = new QLabel(workspace_);
  folder_ = new QLabel(workspace_);
  folder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  folder_->setWordWrap(false);
  folder_->setMinimumWidth(1);
  // Together with the minimum width of 1, this lets a long path be cut off instead of widening the
  // pane; the tooltip shows it in full.
  folder_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* show = new QPushButton(tr("Show in File Manager"), workspace_);
  workspaceForm->addRow(tr("Name"), name_);
  workspaceForm->addRow(tr("Folder"), folder_);
  workspaceForm->addRow(show);
  column->addWidget(workspace_);
  column->addStretch();

  // activated fires only for a user's choice, so reloadAppearance() can move the index without
  // writing to the store. The value is stored before the signal goes out, so a listener can read
  // the new one.
  connect(appearance_, &QComboBox::activated, this, [this](int index) {
    const auto raw = appearance_->itemData(index).toString();
    settings_.setValue("appearance", raw.toStdString());
    emit appearanceChosen();
  });
  connect(show, &QPushButton::clicked, this, [this] {
    if (info_ && info_->showInFileManager) info_->showInFileManager();
  });
  reloadAppearance();
  setWorkspace(std::nullopt);
}

// A missing value, or one that isn't a string, counts as "system".
void GeneralSettings::reloadAppearance() {
  const auto value = settings_.value("appearance");
  const auto* raw = value ? std::get_if<std::string>(&*value) : nullptr;
  const QString text = raw ? QString::fromStdString(*raw) : QStringLiteral("system");
  // A stored text that is no choice selects nothing.
  appearance_->setCurrentIndex(appearance_->findData(text));
}

// nullopt means no workspace is open: the group is hidden and its texts are emptied. info_ is
// replaced first because the button's handler reads it when clicked.
void GeneralSettings::setWorkspace(std::optional<OpenWorkspaceInfo> workspace) {
  info_ = std::move(workspace);
  workspace_->setVisible(info_.has_value());
  name_->setText(info_ ? info_->name : QString());
  folder_->setText(info_ ? info_->folder : QString());
  folder_->setToolTip(info_ ? info_->folder : QString());
}

// Either pane may be null. One that is given becomes the child of its scroll area and is deleted
// with the window.
SettingsWindow::SettingsWindow(EngineModel& engine, kit::SettingsStore& settings, std::function<void(QString)> reveal,
                               QWidget* assistantPane, QWidget* foldersPane, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle(tr("Settings"));
  // Resizable: every pane scrolls inside its tab, so none is squeezed below
  // the height its fields, help texts and buttons need.
  resize(560, 520);
  setMinimumSize(420, 320);
  setSizeGripEnabled(true);
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  layout->addWidget(tabs_);
  auto scrolling = [this](QWidget* pane) -> QWidget* {
    auto* scroll = new QScrollArea(tabs_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // With no horizontal bar, a pane wider than the window would be cut off, so panes have to
    // shrink to the available width.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(pane);
    return scroll;
  };
  general_ = new GeneralSettings(settings);
  tabs_->addTab(scrolling(general_), tr("General"));
  tabs_->addTab(scrolling(new ServerPane(engine, std::move(reveal))), tr("Server"));
  auto placeholder = [this](const QString& text) -> QWidget* {
    auto* label = new QLabel(text, tabs_);
    label->setAlignment(Qt::AlignCenter);
    return label;
  };
  tabs_->addTab(assistantPane ? scrolling(assistantPane) : placeholder(tr("No assistant server in this build.")),
                tr("MCP"));
  tabs_->addTab(foldersPane ? scrolling(foldersPane) : placeholder(tr("No document folders in this build.")),
                tr("RAG"));
}

// Centres the window on the area, then shifts it as needed to stay within that screen. If the area
// is invalid or its centre lies on no screen, the centred position is used unchanged.
void SettingsWindow::showOver(const QRect& area) {
  QRect placed(QPoint(), size());
  placed.moveCenter(area.center());
  if (const QScreen* screen = area.isValid() ? QGuiApplication::screenAt(area.center()) : nullptr) {
    // On the screen, or at least over the section it is meant to cover.
    const QRect room = screen->availableGeometry().united(area);
    // With room from 0 to 1919 and a width of 560, a left edge of 1500 becomes 1359. The inner max
    // covers a window wider than the room: the upper bound would fall below the lower one, which
    // std::clamp doesn't allow, so the left edges are aligned instead.
    placed.moveLeft(std::clamp(placed.left(), room.left(), std::max(room.left(), room.right() - placed.width())));
    placed.moveTop(std::clamp(placed.top(), room.top(), std::max(room.top(), room.bottom() - placed.height())));
  }
  // Moved before show(), so the window doesn't appear somewhere else first.
  move(placed.topLeft());
  show();
  raise();
  activateWindow();
}

void SettingsWindow::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  QPainter painter(this);
  painter.setPen(QPen(palette().color(QPalette::Dark), 1));
  // A one-pixel outline covers one pixel more than the rectangle's width and height. For a 560 by
  // 520 window the rectangle is 559 by 519, which puts the right and bottom lines on the last
  // visible pixels.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

}  // namespace ostrel::app
