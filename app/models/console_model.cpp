#include "app/models/console_model.h"

#include <nlohmann/json.hpp>

#include "app/models/engine_model.h"
#include "kit/engine/gremlin_script.h"

namespace ostrel::app {
namespace {

QString prettyAnswer(const std::string& answer) {
  auto json = nlohmann::json::parse(answer, nullptr, false);
  if (json.is_discarded()) return QString::fromStdString(answer);
  return QString::fromStdString(json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

ConsoleModel::ConsoleModel(EngineModel& engine, QObject* parent) : QObject(parent), engine_(engine) {}

void ConsoleModel::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  emit textChanged();
}

void ConsoleModel::setDatabase(const QString& database) {
  if (database_ == database) return;
  database_ = database;
  emit databaseChanged();
}

void ConsoleModel::setOutput(QString output) {
  if (output_ == output) return;
  output_ = std::move(output);
  emit outputChanged();
}

void ConsoleModel::setRunning(bool running) {
  if (running_ == running) return;
  running_ = running;
  emit runningChanged();
}

void ConsoleModel::run() {
  if (running_) return;
  auto statements = kit::GremlinScript::statements(text_.toStdString());
  if (statements.empty()) return;
  engine_.remember(text_.trimmed());
  setRunning(true);
  runFrom(std::move(statements), 0, {});
}

void ConsoleModel::runFrom(std::vector<std::string> statements, std::size_t index, QString output) {
  if (index == statements.size()) {
    setOutput(std::move(output));
    setRunning(false);
    emit finished();
    return;
  }
  const auto statement = QString::fromStdString(statements[index]);
  engine_.run(statement, database_, false,
              [this, statements = std::move(statements), index, output = std::move(output)](QueryOutcome outcome) mutable {
                if (statements.size() > 1) output += QStringLiteral("// %1\n").arg(outcome.query);
                const auto milliseconds = std::chrono::duration<double, std::milli>(outcome.duration).count();
                if (!outcome.result) {
                  output += tr("Error: %1").arg(EngineModel::describeForUser(outcome.result.error()));
                  statements.resize(index + 1);  // stop at the first failure
                } else {
                  output += prettyAnswer(*outcome.result);
                  output += QStringLiteral("\n(%1 ms)").arg(milliseconds, 0, 'f', 1);
                }
                if (index + 1 < statements.size()) output += QStringLiteral("\n\n");
                runFrom(std::move(statements), index + 1, std::move(output));
              });
}

}  // namespace ostrel::app
