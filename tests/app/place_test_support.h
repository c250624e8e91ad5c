#pragma once
// What the place and note view tests share: PDF files made on the spot, a
// recording file launcher, and an EngineModel over the real engine in a
// temporary folder.

#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/models/engine_model.h"
#include "app/models/file_actions.h"
#include "tests/app/app_test_support.h"

namespace ostrel::app::testing {

// A PDF with one page per text, each text drawn near the page's top.
inline void writePdf(const QString& path, const std::vector<QString>& pages) {
  QPdfWriter writer(path);
  writer.setResolution(72);
  writer.setPageSize(QPageSize(QPageSize::A5));
  writer.setTitle("Field Guide");
  QPainter painter(&writer);
  QFont font("DejaVu Sans");
  font.setPointSize(14);
  painter.setFont(font);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (i > 0) writer.newPage();
    painter.drawText(QPointF(40, 120), pages[i]);
  }
}

// Records what would be launched. Passed where FileActions are wanted it
// gives its own, over the files of this computer: no chosen folders, and
// each file outside them confirmed while `confirm` holds.
class RecordingLauncher final : public FileLauncher {
 public:
  std::optional<QString> applicationName(const QString&) override { return name; }
  std::expected<void, QString> openDefault(const QString& path) override {
    calls.push_back("open " + path.toStdString());
    return {};
  }
  std::expected<void, QString> openWith(const QString& id, const QString& path) override {
    calls.push_back("open " + id.toStdString() + " " + path.toStdString());
    return {};
  }
  void reveal(const QString& path) override { calls.push_back("reveal " + path.toStdString()); }
  std::vector<LaunchApplication> applications(const QString&) override { return {}; }
  operator FileActions&() { return actions; }

  std::optional<QString> name;
  std::vector<std::string> calls;
  bool confirm = true;
  std::vector<QString> asked;
  FileActions actions{*this, FileActions::Hooks{{}, {}, [this](const QString& path) {
                                                  asked.push_back(path);
                                                  return confirm;
                                                }}};
};

// EngineModel over the real engine; the database "default" is listed.
struct RealEngine {
  QTemporaryDir folder;
  kit::MemorySettingsStore settings;
  SteadyClock clock;
  std::unique_ptr<EngineModel> model;

  RealEngine() {
    settings.setValue("serveOnLaunch", false);
    model = std::make_unique<EngineModel>(settings, kitEngineOpener(), clock);
    bool opened = false;
    model->open(folder.filePath("data"), true, [&] { opened = true; });
    EXPECT_TRUE(waitUntil([&] { return opened; }));
    EXPECT_EQ(model->engineState(), EngineModel::EngineState::open);
  }
  ~RealEngine() {
    bool closed = false;
    model->shutdown([&] { closed = true; });
    waitUntil([&] { return closed; });
  }
  // Runs a statement on "default" and gives its answer text.
  std::string run(const QString& statement) {
    std::optional<QueryOutcome> outcome;
    model->run(statement, "default", false, [&](QueryOutcome o) { outcome = std::move(o); });
    EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(outcome->result.has_value()) << statement.toStdString();
    return outcome->result.value_or("");
  }
  // The id of a new vertex with the label.
  std::int64_t addVertex(const QString& label) {
    const auto answer = run(QStringLiteral("g.addV('%1').id()").arg(label));
    const auto json = nlohmann::json::parse(answer, nullptr, false);
    EXPECT_TRUE(json.is_array() && !json.empty()) << answer;
    return json.is_array() && !json.empty() ? json.front().get<std::int64_t>() : 0;
  }
};

}  // namespace ostrel::app::testing
