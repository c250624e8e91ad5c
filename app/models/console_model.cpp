#include "app/models/console_model.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "kit/engine/error_sentences.h"
#include "kit/engine/gremlin_script.h"

namespace ostrel::app {
namespace {

constexpr std::array<std::pair<ResultView, const char*>, 5> kResultViews = {{
    {ResultView::table, "table"},
    {ResultView::json, "json"},
    {ResultView::graph, "graph"},
    {ResultView::vertices, "vertices"},
    {ResultView::edges, "edges"},
}};

std::optional<QString> storedText(const kit::SettingsStore& settings, const char* key) {
  const auto value = settings.value(key);
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&*value)) return QString::fromStdString(*text);
  return std::nullopt;
}

}  // namespace

QString resultViewText(ResultView view) {
  for (const auto& [each, text] : kResultViews)
    if (each == view) return QString::fromLatin1(text);
  return {};
}

std::optional<ResultView> resultViewFromText(const QString& text) {
  for (const auto& [each, raw] : kResultViews)
    if (text == QLatin1String(raw)) return each;
  return std::nullopt;
}

ConsoleModel::ConsoleModel(EngineModel& engine, kit::SettingsStore& settings, QObject* parent)
    : QObject(parent), engine_(engine), settings_(settings) {
  text_ = storedText(settings_, kQueryKey).value_or(QString::fromLatin1(kDefaultQuery));
  database_ = engine_.chosenDatabase();
  if (const auto stored = storedText(settings_, kResultViewKey))
    resultView_ = resultViewFromText(*stored).value_or(ResultView::table);
  auto recheck = [this] { checkDatabaseEmpty(); };
  connect(&engine_, &EngineModel::dataRevisionChanged, this, recheck);
  connect(&engine_, &EngineModel::targetChanged, this, recheck);
  // A Run's answer belongs to the connection it was sent to: once another
  // is current the Run ends, and a new one can run there at once.
  connect(&engine_, &EngineModel::targetChanged, this, [this] {
    if (!running_ || engine_.remoteTarget() == runTarget_) return;
    endWithout(tr("The query on %1 was left when the connection changed: it still finishes there, but its answer "
                  "is not shown here.")
                   .arg(engine_.targetName(runTarget_)));
  });
  // Nor does an answer of this computer's engine outlive its workspace: the
  // next workspace has databases of the same names, not the same data. A
  // Run going on when the workspace changes ends, wherever it runs.
  workspaceFolder_ = engine_.dataDirectory();
  connect(&engine_, &EngineModel::dataDirectoryChanged, this, [this] {
    // Told when a workspace's engine closes and when the next one opens:
    // only the first ends what the console shows.
    const bool left = !workspaceFolder_.isEmpty() && workspaceFolder_ != engine_.dataDirectory();
    workspaceFolder_ = engine_.dataDirectory();
    if (!left) return;
    // The runs and the note of the last Run: a server's stay, with their
    // origin said once that server is no longer the current connection.
    if (!runTarget_ && (!runs_.empty() || !stopNote_.isEmpty())) {
      runs_.clear();
      shown_ = 0;
      notRun_ = 0;
      stopNote_.clear();
      emit runsChanged();
    }
    if (!running_) return;
    endWithout(tr("The query on %1 was left when the workspace changed: its answer is not shown here.")
                   .arg(engine_.targetName(runTarget_)));
    leaveConnection();
  });
  connect(&engine_, &EngineModel::databasesChanged, this, recheck);
  connect(&engine_, &EngineModel::engineStatusChanged, this, recheck);
  // A database chosen in another section is the console's too.
  connect(&engine_, &EngineModel::chosenDatabaseChanged, this, [this] { setDatabase(engine_.chosenDatabase()); });
}

void ConsoleModel::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  settings_.setValue(kQueryKey, text_.toStdString());
  emit textChanged();
}

void ConsoleModel::reloadText() {
  const QString stored = storedText(settings_, kQueryKey).value_or(QString::fromLatin1(kDefaultQuery));
  if (stored == text_) return;
  text_ = stored;
  emit textChanged();
}

void ConsoleModel::setSelectedText(const QString& selected) {
  if (selectedText_ == selected) return;
  selectedText_ = selected;
  emit selectedTextChanged();
}

bool ConsoleModel::hasSelection() const { return !selectedText_.trimmed().isEmpty(); }

QString ConsoleModel::runnableText() const { return hasSelection() ? selectedText_ : text_; }

bool ConsoleModel::canRun() const {
  return !running_ && engine_.engineState() == EngineModel::EngineState::open &&
         !kit::GremlinScript::statements(runnableText().toStdString()).empty();
}

QString ConsoleModel::whyNotRun() const {
  if (running_) return tr("A query is still running: Stop it to run another.");
  switch (engine_.engineState()) {
    case EngineModel::EngineState::opening: return tr("The engine is still opening.");
    case EngineModel::EngineState::failed: return tr("The engine failed to open: %1").arg(engine_.engineMessage());
    case EngineModel::EngineState::open: break;
  }
  if (kit::GremlinScript::statements(runnableText().toStdString()).empty())
    return tr("There is no statement to run: write Gremlin in the editor.");
  return {};
}

ConsoleModel::FailureText ConsoleModel::failureText(const StatementRun& run) const {
  const auto unreached = engine_.unreachedServerText(run.outcome);
  if (!unreached) {
    // What to do, in a word: an answer too large or too slow is narrowed,
    // a busy engine waited for; other failures are fixed in the query.
    const kit::Error& failure = run.outcome.result.error();
    const std::string_view named = kit::failureHeading(failure.text());
    const QString heading = failure.kind() == kit::Error::Kind::queryFailed
                                ? QString::fromUtf8(named.data(), static_cast<qsizetype>(named.size()))
                                : tr("Fix the query and run it again");
    return {failureMessage(failure, run.outcome.query), heading, tr("Press Ctrl+Return to run.")};
  }
  const QString server = engine_.targetName(run.outcome.target);
  if (engine_.serverIsBack(run.outcome))
    return {*unreached, tr("Connected to %1 again").arg(server), tr("Press Ctrl+Return to run the query again.")};
  // A broken connection is dialled again by the next run; after a dial
  // that failed, only a lost connection's redial is (a first connect that
  // failed is left to Retry).
  const kit::Error& error = run.outcome.result.error();
  if (error.kind() == kit::Error::Kind::closed && engine_.passwordCancelled() &&
      run.outcome.target == engine_.remoteTarget())
    return {*unreached, tr("Type the password of %1, then run it again").arg(server),
            tr("Choose Type Password… above, or another connection.")};
  if (error.kind() == kit::Error::Kind::closed ||
      (!EngineModel::brokeConnection(error) && !engine_.dialsOnNextRun()))
    return {*unreached, tr("Connect to %1, then run it again").arg(server),
            tr("Choose Retry above, or another connection.")};
  return {*unreached, tr("Run it again to connect again"),
          tr("Press Ctrl+Return: the app connects to %1 again first.").arg(server)};
}

std::optional<QString> ConsoleModel::originNote() const {
  const StatementRun* shown = shownRun();
  if (!shown || shown->outcome.target == engine_.remoteTarget()) return std::nullopt;
  return tr("From %1, not %2, the current connection.")
      .arg(engine_.targetName(shown->outcome.target), engine_.targetName());
}

void ConsoleModel::setDatabase(const QString& database) {
  if (database_ == database) return;
  database_ = database;
  engine_.setChosenDatabase(database_);
  emit databaseChanged();
  checkDatabaseEmpty();
}

void ConsoleModel::setResultView(ResultView view) {
  if (resultView_ == view) return;
  resultView_ = view;
  settings_.setValue(kResultViewKey, resultViewText(view).toStdString());
  emit resultViewChanged();
}

void ConsoleModel::setShown(int index) {
  if (shown_ == index) return;
  shown_ = index;
  emit runsChanged();
}

const StatementRun* ConsoleModel::shownRun() const {
  if (shown_ < 0 || shown_ >= static_cast<int>(runs_.size())) return nullptr;
  return &runs_[static_cast<std::size_t>(shown_)];
}

void ConsoleModel::setRunning(bool running) {
  if (running_ == running) return;
  running_ = running;
  emit runningChanged();
}

void ConsoleModel::setDatabaseIsEmpty(bool empty) {
  if (databaseIsEmpty_ == empty) return;
  databaseIsEmpty_ = empty;
  emit databaseIsEmptyChanged();
}

void ConsoleModel::run() {
  if (running_) return;
  const QString text = runnableText();
  auto statements = kit::GremlinScript::statements(text.toStdString());
  if (statements.empty()) return;
  const std::uint64_t generation = ++runGeneration_;
  runTarget_ = engine_.remoteTarget();
  stopNote_.clear();
  setRunning(true);
  engine_.remember(text.trimmed());
  runs_.clear();
  shown_ = 0;
  notRun_ = 0;
  emit runsChanged();
  runFrom(std::move(statements), 0, generation);
}

void ConsoleModel::stop() {
  if (!running_) return;
  endWithout(tr("Stopped: the statement that was running still finishes on %1, but its answer is not shown.")
                 .arg(engine_.targetName(runTarget_)));
  leaveConnection();
}

void ConsoleModel::leaveConnection() {
  // A server's connection answers one request after another: the next Run
  // would wait behind the statement left running there.
  if (runTarget_ && runTarget_ == engine_.remoteTarget()) engine_.leaveStoppedRun();
}

void ConsoleModel::endWithout(QString note) {
  ++runGeneration_;  // what the Run still hands back is dropped
  stopNote_ = std::move(note);
  setRunning(false);
  emit runsChanged();
  emit finished();
}

void ConsoleModel::runFrom(std::vector<std::string> statements, std::size_t index, std::uint64_t generation) {
  if (generation != runGeneration_) return;  // stopped, or left behind by a change of connection
  if (index == statements.size()) {
    setRunning(false);
    emit finished();
    return;
  }
  const auto statement = QString::fromStdString(statements[index]);
  engine_.run(statement, database_, false,
              [this, statements = std::move(statements), index, generation](QueryOutcome outcome) mutable {
                if (generation != runGeneration_) return;
                if (!outcome.result) {
                  append(index, statements.size(), std::move(outcome), nullptr, nullptr);
                  setRunning(false);
                  emit finished();
                  return;
                }
                // A large answer takes a while to read: not on the GUI thread.
                // The text is read once; its table and its graph are then made
                // from it side by side on two pool threads, and the last of the
                // two hands both back.
                struct Read {
                  std::string answer;
                  std::optional<kit::Json> parsed;  // read only, while the two are made
                  std::shared_ptr<const kit::ResultTable> table;
                  std::optional<kit::GraphData> graph;
                  std::atomic<int> making{2};
                };
                auto read = std::make_shared<Read>();
                read->answer = *outcome.result;
                QPointer<ConsoleModel> self(this);
                auto handBack = std::make_shared<std::function<void()>>([self, read, statements = std::move(statements),
                                                                         index, generation,
                                                                         outcome = std::move(outcome)]() mutable {
                  QMetaObject::invokeMethod(
                      QCoreApplication::instance(),
                      [self, read, statements = std::move(statements), index, generation,
                       outcome = std::move(outcome)]() mutable {
                        if (!self || generation != self->runGeneration_) return;
                        const QString database = outcome.database;
                        const auto target = outcome.target;
                        auto finish = [self, read, statements = std::move(statements), index, generation,
                                       outcome = std::move(outcome)](std::optional<kit::GraphData> graph) mutable {
                          if (!self || generation != self->runGeneration_) return;
                          auto shared = graph ? std::make_shared<const kit::GraphData>(std::move(*graph))
                                              : std::shared_ptr<const kit::GraphData>();
                          self->append(index, statements.size(), std::move(outcome), std::move(shared),
                                       std::move(read->table));
                          self->runFrom(std::move(statements), index + 1, generation);
                        };
                        if (!read->graph) return finish(std::nullopt);
                        self->engine_.graphFromParsed(std::move(*read->graph), database, target, std::move(finish));
                      },
                      Qt::QueuedConnection);
                });
                auto made = [read, handBack] {
                  if (--read->making > 0) return;
                  read->parsed.reset();
                  (*handBack)();
                };
                QThreadPool::globalInstance()->start([read, handBack, made] {
                  read->parsed = kit::readJsonText(read->answer, kit::JsonFragments::allowed);
                  std::string().swap(read->answer);
                  if (!read->parsed) return (*handBack)();
                  QThreadPool::globalInstance()->start([read, made] {
                    read->graph = kit::GraphData::fromNestedAnswer(*read->parsed);
                    made();
                  });
                  read->table = std::make_shared<const kit::ResultTable>(kit::ResultTable::fromAnswer(*read->parsed));
                  made();
                });
              },
              // A statement still waiting for a dial when its Run was stopped is never sent.
              [self = QPointer<ConsoleModel>(this), generation] { return self && generation == self->runGeneration_; });
}

void ConsoleModel::append(std::size_t index, std::size_t count, QueryOutcome outcome,
                          std::shared_ptr<const kit::GraphData> graph, std::shared_ptr<const kit::ResultTable> table) {
  StatementRun run;
  run.index = static_cast<int>(index);
  run.outcome = std::move(outcome);
  run.graph = std::move(graph);
  run.table = std::move(table);
  if (!run.succeeded()) notRun_ = static_cast<int>(count - index - 1);
  runs_.push_back(std::move(run));
  shown_ = static_cast<int>(index);
  emit runsChanged();
}

void ConsoleModel::clear() {
  if (running_) return;
  stopNote_.clear();
  runs_.clear();
  shown_ = 0;
  notRun_ = 0;
  emit runsChanged();
}

void ConsoleModel::checkDatabaseEmpty() {
  const std::uint64_t check = ++emptyCheck_;
  if (engine_.engineState() != EngineModel::EngineState::open) return;
  engine_.totals(database_, [this, check](std::optional<EngineModel::Totals> totals) {
    if (check != emptyCheck_) return;
    setDatabaseIsEmpty(totals && totals->vertices == 0);
  });
}

QString ConsoleModel::failureMessage(const kit::Error& error, const QString& query) {
  static const QString curly = QStringLiteral("\u2018\u2019\u201C\u201D");
  bool hasCurlyQuotes = false;
  for (const QChar c : query)
    if (curly.contains(c)) {
      hasCurlyQuotes = true;
      break;
    }
  if (error.kind() == kit::Error::Kind::queryFailed) {
    const QString reason = QString::fromStdString(error.text());
    if (reason.isEmpty()) return QStringLiteral("The engine couldn't run it (does the database exist?)");
    // What happened (with the engine's own words of where and what, where
    // it has them), what to do, and the error's name to search for.
    kit::ErrorSentence sentence =
        kit::describeErrorName(error.text(), error.detail(), "the engine couldn't run the query");
    if (reason == QLatin1String("UnexpectedCharacter") && hasCurlyQuotes) {
      sentence.happened =
          "The query has curly quotes (\u2018 \u2019 \u201C \u201D); Gremlin needs straight ' or \" quotes.";
      sentence.remedy = "Type them again as straight quotes, then run the query.";
    }
    QString happened = QString::fromStdString(sentence.happened);
    // A failure at the start of a later line: most often the statement
    // before it was meant to end at the line break.
    if (const auto place = failurePlace(error, query);
        place && place->line > 1 && place->text.left(place->column).trimmed().isEmpty()) {
      happened += QStringLiteral(" Line %1 was read as part of the statement before it").arg(place->line);
      happened += QString::fromStdString(error.detail()).contains(QLatin1String("separated by"))
                      ? QStringLiteral(": a line break alone doesn't end a statement.")
                      : QStringLiteral(": statements are separated by ';' or a blank line, and a line break alone "
                                       "doesn't end one.");
    }
    return happened + ' ' + QString::fromStdString(sentence.remedy) + ' ' + QString::fromStdString(sentence.code);
  }
  if (error.kind() == kit::Error::Kind::closed) return QStringLiteral("The engine is closed.");
  return QString::fromStdString(error.describe());
}

std::optional<ConsoleModel::FailurePlace> ConsoleModel::failurePlace(const kit::Error& error, const QString& query) {
  if (error.kind() != kit::Error::Kind::queryFailed) return std::nullopt;
  // "<name> at position <n>: <what>", the name being the error's.
  const std::string& detail = error.detail();
  const std::string lead = error.text() + " at position ";
  if (error.text().empty() || !detail.starts_with(lead)) return std::nullopt;
  std::size_t offset = 0;
  const char* digits = detail.data() + lead.size();
  const char* end = detail.data() + detail.size();
  const auto [stop, failed] = std::from_chars(digits, end, offset);
  if (failed != std::errc() || stop == digits) return std::nullopt;

  const QByteArray bytes = query.toUtf8();
  const QString before = QString::fromUtf8(bytes.left(static_cast<qsizetype>(std::min<std::size_t>(offset, bytes.size()))));
  const qsizetype lineStart = before.lastIndexOf(QLatin1Char('\n')) + 1;
  qsizetype lineEnd = query.indexOf(QLatin1Char('\n'), lineStart);
  if (lineEnd < 0) lineEnd = query.size();
  FailurePlace place;
  place.line = static_cast<int>(before.count(QLatin1Char('\n'))) + 1;
  place.text = query.mid(lineStart, lineEnd - lineStart);
  if (place.text.endsWith(QLatin1Char('\r'))) place.text.chop(1);
  place.text.replace(QLatin1Char('\t'), QLatin1Char(' '));  // one column each, so the caret lines up
  place.column = static_cast<int>(before.size() - lineStart);
  return place;
}

}  // namespace ostrel::app
