#pragma once
// SidebarCard: the sidebar's switching card, shared by the connection and
// the workspace card: a symbol, a bold name, a status dot with its text and
// a chevron, drawn on the sidebar card background. A click opens the card's
// pop-up list below it; what the list holds is the subclass's.

#include <QFrame>

#include "app/models/management_rules.h"

class QLabel;

namespace ostrel::app {

class SidebarCard : public QFrame {
  Q_OBJECT
 public:
  explicit SidebarCard(QWidget* parent = nullptr);

  QString nameText() const;
  CardStatus status() const { return status_; }
  // The status dot: made anew whenever the status starts or stops pulsing.
  class StatusDot* statusDot() const;
  // The pop-up list.
  QWidget* list() const { return list_; }
  // Opens the list below the card, or closes it when open.
  void toggleList();

 protected:
  QLabel* symbol() const { return symbol_; }
  QFrame* listFrame() const { return list_; }
  // Shows the name and the status (its text and its tone on the dot).
  void present(const QString& name, CardStatus status);
  // Whether a click may open the list now.
  virtual bool listAvailable() const { return true; }

  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  CardStatus status_;
  QLabel* symbol_;
  QLabel* name_;
  QLabel* statusText_;
  QWidget* dot_;
  QFrame* list_;
};

}  // namespace ostrel::app
