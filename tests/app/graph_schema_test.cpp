// The property schema of a label, unfolded by its chevron in the graph
// view's legend and in the explore list, over the real engine; a write to
// the database reads the unfolded schemas again.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTreeWidget>

#include "app/views/graph/explore_view.h"
#include "app/views/graph/graph_view.h"
#include "app/views/graph/schema_browser.h"
#include "tests/app/place_test_support.h"

namespace ostrel::app {
namespace {

using testing::RealEngine;
using testing::waitUntil;

// A match anywhere in a text is enough, so a row may show more than the property's name.
bool mentions(const QStringList& texts, const QString& word) {
  return std::ranges::any_of(texts, [&](const QString& t) { return t.contains(word); });
}

// Null while no chevron is there yet, which lets callers poll it. With several it gives the first,
// so the tests keep to one label.
SchemaChevron* chevronIn(QWidget& host) {
  auto chevrons = host.findChildren<SchemaChevron*>();
  return chevrons.isEmpty() ? nullptr : chevrons.front();
}

TEST(GraphSchema, TheLegendUnfoldsALabelAndReadsItAgainAfterAWrite) {
  RealEngine engine;
  engine.run("g.addV('Person').property('name','Ada')");
  std::optional<kit::GraphData> graph;
  engine.model->vertexSample("Person", 10, "default", [&](auto g) { graph = std::move(g); });
  ASSERT_TRUE(waitUntil([&] { return graph.has_value(); }));

  GraphView view(engine.settings, engine.model.get());
  view.model().setDatabase("default");
  view.resize(900, 600);
  view.show();
  view.showGraph(*graph);
  SchemaChevron* chevron = nullptr;
  // The lambda after the macro runs only when the wait fails; it lists the legend's texts and the
  // number of vertices, to show what was there instead.
  ASSERT_TRUE(waitUntil([&] { return (chevron = chevronIn(*view.legendPanel())) != nullptr; })) << [&] {
    std::string all;
    for (auto* l : view.legendPanel()->findChildren<QLabel*>()) all += l->text().toStdString() + "|";
    return all + std::to_string(graph->nodes().size());
  }();
  chevron->click();
  SchemaRows* rows = nullptr;
  // The rows are looked up anew on each try, since a panel that is rebuilt would leave an older
  // pointer dangling.
  ASSERT_TRUE(waitUntil([&] {
    rows = view.legendPanel()->findChild<SchemaRows*>();
    return rows && mentions(rows->texts(), "name");
  }));
  // Unfolded labels are kept under a key of kind and label, so a vertex label is held as
  // "vertex:Person".
  EXPECT_EQ(view.schema().expanded(), (std::set<QString>{"vertex:Person"}));

  // The write goes to the engine alone; nothing here tells the view, which has to notice it by
  // itself.
  engine.run("g.V().hasLabel('Person').property('born','1815')");
  EXPECT_TRUE(waitUntil([&] {
    rows = view.legendPanel()->findChild<SchemaRows*>();
    return rows && mentions(rows->texts(), "born");
  })) << "the write read the unfolded schema again";
}

TEST(GraphSchema, TheExploreListUnfoldsALabelUnderItsRow) {
  RealEngine engine;
  engine.run("g.addV('Person').property('name','Ada')");
  ExploreView view(engine.settings, *engine.model);
  view.resize(1000, 700);
  view.show();
  ASSERT_TRUE(waitUntil([&] { return view.model().loadingLabels() == 0 && !view.model().labels().empty(); }));
  QTreeWidget* list = view.labelList();
  // The label's row is the second top-level item. The cast gives null when the item has no widget
  // or one of another type, which the ASSERT catches.
  auto* chevron = qobject_cast<SchemaChevron*>(list->itemWidget(list->topLevelItem(1), 0));
  ASSERT_NE(chevron, nullptr);
  chevron->click();
  // The schema rows are a top-level item of their own, not a child of the label's. Until they are
  // inserted there may be no item 2, so the count is checked first.
  ASSERT_TRUE(waitUntil([&] {
    auto* under = list->topLevelItemCount() > 2 ? list->itemWidget(list->topLevelItem(2), 0) : nullptr;
    auto* rows = qobject_cast<SchemaRows*>(under);
    return rows && mentions(rows->texts(), "name");
  })) << "the rows sit directly under the label's row";
  // An item without data in this role stands for no label, so the rows are not taken for another
  // entry to pick.
  EXPECT_FALSE(list->topLevelItem(2)->data(0, Qt::UserRole).isValid()) << "no pick of their own";
}

}  // namespace
}  // namespace ostrel::app
