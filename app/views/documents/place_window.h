#pragma once
// The place window: the places an assistant cites, in a window of their
// own. With one place it shows that place; with several it lists them by
// document in a sidebar beside the chosen one. PlaceWindows opens one
// window per request: an equal request brings its open window to the front.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <map>
#include <string>

#include "app/models/place_window_model.h"

class QLabel;
class QSplitter;
class QTreeWidget;

namespace ostrel::app {

class PlaceView;

class PlaceWindow : public QWidget {
  Q_OBJECT
 public:
  PlaceWindow(EngineModel& model, kit::PlaceRequest request, FileActions& files, QWidget* parent = nullptr);

  const kit::PlaceRequest& request() const { return request_; }
  QString subtitle() const { return PlaceWindowModel::subtitle(request_); }
  const std::optional<QString>& selection() const { return selection_; }
  // Chooses a place by its id, as a sidebar row does.
  void select(const QString& placeID);
  // Null without a sidebar.
  QTreeWidget* sidebar() const { return sidebar_; }
  // Null without places.
  PlaceView* placeView() const { return placeView_; }

 private:
  void showPlace();

  EngineModel& model_;
  FileActions& files_;
  kit::PlaceRequest request_;
  std::optional<QString> selection_;
  QTreeWidget* sidebar_ = nullptr;
  QSplitter* split_ = nullptr;
  QWidget* detail_ = nullptr;
  PlaceView* placeView_ = nullptr;
};

class PlaceWindows : public QObject {
  Q_OBJECT
 public:
  PlaceWindows(EngineModel& model, FileActions& files, QObject* parent = nullptr);
  ~PlaceWindows() override;

  // Shows the request's window, made when none is open for an equal request.
  PlaceWindow* open(const kit::PlaceRequest& request);
  std::size_t openCount() const;

 private:
  EngineModel& model_;
  FileActions& files_;
  std::map<std::string, QPointer<PlaceWindow>> windows_;  // by the request's keyed form
};

}  // namespace ostrel::app
