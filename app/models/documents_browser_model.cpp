/*
 * Browses the documents of one database: a list of collections, one page of rows of the chosen
 * collection, and the text of a single document. A change of the reload key leads to
 * loadCollections(), which keeps or replaces the chosen collection and so ends in loadPage(). A
 * find text goes through parseFind() and lookUp() to show(), and a found document on to follow(),
 * which moves collection, page and selection to it. Engine answers arrive later, so each callback
 * first checks that the model still lives and that its generation is still the current one.
 */
#include "app/models/documents_browser_model.h"

#include <QPointer>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "app/models/engine_model.h"

namespace ostrel::app {
namespace {

constexpr std::string_view kDatabaseKey = "console.database";

// The space category takes in the no-break space as well as the plain one; a tab is a control
// character and has to be named apart.
bool isBlank(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

}  // namespace

QString DocumentsBrowserModel::trimmedBlanks(const QString& text) {
  qsizetype first = 0;
  qsizetype last = text.size();
  while (first < last && isBlank(text[first])) ++first;
  while (last > first && isBlank(text[last - 1])) --last;
  // For a text of blanks only, first has met last, so this takes zero characters.
  return text.mid(first, last - first);
}

// The number is tried before the pair: "42" is an id, " name = Ada " gives key "name" and value
// "Ada", and "abc" is invalid. Only the first equals sign splits, so "a=b=c" gives key "a" and
// value "b=c".
DocumentsBrowserModel::FindQuery DocumentsBrowserModel::parseFind(const QString& raw) {
  const QString text = trimmedBlanks(raw);
  if (text.isEmpty()) return FindNothing{};
  // A signed 64-bit decimal: an optional sign, then digits only.
  const std::string ascii = text.toStdString();
  std::string_view digits = ascii;
  bool negative = false;
  if (digits.starts_with('+') || digits.starts_with('-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t value = 0;
    // from_chars takes a minus but no plus, so the sign was cut off above and only a minus is put
    // back.
    const std::string number = (negative ? "-" : "") + std::string(digits);
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Digits beyond the 64-bit range, such as 9223372036854775808, fail here; having no equals
    // sign, they end as FindInvalid.
    if (error == std::errc{} && end == number.data() + number.size()) return FindID{value};
  }
  const auto equals = text.indexOf(u'=');
  if (equals < 0) return FindInvalid{};
  return FindKeyValue{trimmedBlanks(text.left(equals)), trimmedBlanks(text.mid(equals + 1))};
}

DocumentsBrowserModel::DocumentsBrowserModel(EngineModel& engine, kit::SettingsStore& settings, QObject* parent)
    : QObject(parent), engine_(engine), settings_(settings) {
  // Stays in force when nothing is stored, or the stored value is not text or is empty.
  database_ = QStringLiteral("default");
  if (const auto stored = settings_.value(kDatabaseKey))
    if (const auto* text = std::get_if<std::string>(&*stored); text && !text->empty())
      database_ = QString::fromStdString(*text);
}

// The key is recorded before the first load, so a later signal that leaves the key as it was does
// not load a second time.
void DocumentsBrowserModel::start() {
  connect(&engine_, &EngineModel::dataRevisionChanged, this, &DocumentsBrowserModel::reloadIfKeyChanged);
  connect(&engine_, &EngineModel::targetChanged, this, &DocumentsBrowserModel::reloadIfKeyChanged);
  connect(&engine_, &EngineModel::databasesChanged, this, &DocumentsBrowserModel::reloadIfKeyChanged);
  connect(this, &DocumentsBrowserModel::databaseChanged, this, &DocumentsBrowserModel::reloadIfKeyChanged);
  lastKey_ = reloadKey();
  loadCollections();
}

void DocumentsBrowserModel::reloadIfKeyChanged() {
  const QString key = reloadKey();
  if (key == lastKey_) return;
  lastKey_ = key;
  loadCollections();
}

// The reload comes only through databaseChanged, which start() connects; before start() this just
// stores the choice.
void DocumentsBrowserModel::setDatabase(const QString& database) {
  if (database == database_) return;
  database_ = database;
  settings_.setValue(std::string(kDatabaseKey), database_.toStdString());
  emit databaseChanged();
}

bool DocumentsBrowserModel::isLocal() const { return !engine_.remoteTarget().has_value(); }

// The data revision is part of the key so that a write reloads the lists though neither the
// database nor the target changed.
QString DocumentsBrowserModel::reloadKey() const {
  return QStringLiteral("%1#%2#%3#%4")
      .arg(database_)
      .arg(engine_.dataRevision())
      .arg(isLocal() ? QStringLiteral("local") : QStringLiteral("remote"))
      .arg(engine_.databases().join(u','));
}

// The count is the one from the last loaded list, and 0 when nothing is chosen or the name is no
// longer listed. Page limits and range text rest on it.
std::int64_t DocumentsBrowserModel::selectedCount() const {
  if (!collection_) return 0;
  for (const auto& entry : collections_)
    if (QString::fromStdString(entry.name) == *collection_) return entry.count;
  return 0;
}

// Keys come in the order they first appear in the rows of the current page, so the columns can
// differ from page to page.
QStringList DocumentsBrowserModel::columns() const {
  QStringList keys;
  for (const auto& row : rows_)
    for (const auto& field : row.fields) {
      const QString key = QString::fromStdString(field.key);
      if (!keys.contains(key)) keys.append(key);
    }
  if (keys.size() > kMaxFieldColumns) keys = keys.mid(0, kMaxFieldColumns);
  return keys;
}

QString DocumentsBrowserModel::rangeText() const {
  const auto count = selectedCount();
  if (count == 0) return {};
  // With offset 100 and count 120 this gives "101–120 of 120": the end is cut to the count on the
  // last page.
  return QStringLiteral("%1\u2013%2 of %3").arg(offset_ + 1).arg(std::min(offset_ + kPageSize, count)).arg(count);
}

QString DocumentsBrowserModel::collectionsHeader() const {
  return loadingCollections_ ? QStringLiteral("Counting\u2026") : QStringLiteral("Collections");
}

QString DocumentsBrowserModel::noDocumentsText() const {
  return QStringLiteral("The database ") + database_ + QStringLiteral(" has no documents yet.");
}

void DocumentsBrowserModel::loadCollections() {
  if (!isLocal()) return;
  // Overtakes a load still under way, whose answer then finds another number and is dropped.
  const auto generation = ++collectionsGeneration_;
  loadingCollections_ = true;
  emit collectionsChanged();
  QPointer<DocumentsBrowserModel> guard(this);
  engine_.documentCollections(database_, [guard, generation](std::vector<kit::DocumentCollection> collections) {
    if (!guard || generation != guard->collectionsGeneration_) return;
    auto& self = *guard;
    self.collections_ = std::move(collections);
    self.loadingCollections_ = false;
    emit self.collectionsChanged();
    // The choice survives a reload while its name is still listed; otherwise the first collection
    // takes over, or none when the list is empty.
    auto chosen = self.collection_;
    if (chosen && std::ranges::none_of(self.collections_, [&](const kit::DocumentCollection& c) {
          return QString::fromStdString(c.name) == *chosen;
        }))
      chosen.reset();
    if (!chosen && !self.collections_.empty()) chosen = QString::fromStdString(self.collections_.front().name);
    // selectCollection() loads the page itself, and returns at once for an unchanged name; so the
    // unchanged case needs its own loadPage(), which also keeps the offset.
    if (chosen != self.collection_) return self.selectCollection(chosen);
    self.loadPage();
  });
}

void DocumentsBrowserModel::loadPage() {
  // Raised before the early return too, so that an answer still on its way cannot refill the rows
  // cleared there.
  const auto generation = ++pageGeneration_;
  if (!collection_ || !isLocal()) {
    rows_.clear();
    emit pageChanged();
    return;
  }
  QPointer<DocumentsBrowserModel> guard(this);
  engine_.documentPage(*collection_, offset_, database_, [guard, generation](std::vector<kit::DocumentSummary> rows) {
    if (!guard || generation != guard->pageGeneration_) return;
    guard->rows_ = std::move(rows);
    emit guard->pageChanged();
  });
}

void DocumentsBrowserModel::selectCollection(std::optional<QString> name) {
  if (name == collection_) return;
  collection_ = std::move(name);
  offset_ = 0;
  documentText_.reset();
  emit detailChanged();
  // The id is reset and announced first, so select() sees no change and does not signal it twice;
  // it is called to clear the detail and drop a look-up under way.
  if (selectedID_) {
    selectedID_.reset();
    emit selectionChanged();
    select(std::nullopt);
  }
  emit pageChanged();
  loadPage();
}

// `call` starts one engine read and is handed the completion. All look-ups share
// detailGeneration_, so only the latest one may show its answer.
void DocumentsBrowserModel::lookUp(std::function<void(std::function<void(kit::Result<std::string>)>)> call,
                                   bool followFound) {
  const auto generation = ++detailGeneration_;
  QPointer<DocumentsBrowserModel> guard(this);
  call([guard, generation, followFound](kit::Result<std::string> answer) {
    if (!guard || generation != guard->detailGeneration_) return;
    // Copied before show() takes the answer by move; a failed look-up leaves nothing to follow.
    const std::optional<std::string> found = followFound && answer ? std::optional(*answer) : std::nullopt;
    guard->show(std::move(answer));
    if (found) guard->follow(*found);
  });
}

// Selecting the id already selected emits no selectionChanged but reads the document again.
void DocumentsBrowserModel::select(std::optional<std::int64_t> id) {
  if (selectedID_ != id) {
    selectedID_ = id;
    emit selectionChanged();
  }
  if (!id) {
    // Without this, the answer to an earlier look-up would put its text back after the clearing.
    ++detailGeneration_;
    documentText_.reset();
    problem_.reset();
    emit detailChanged();
    return;
  }
  lookUp([this, id = *id](auto done) { engine_.document(id, database_, std::move(done)); });
}

// Afterwards exactly one of documentText_ and problem_ is set.
void DocumentsBrowserModel::show(kit::Result<std::string> answer) {
  if (answer) {
    documentText_ = QString::fromStdString(kit::DocumentText::pretty(*answer));
    problem_.reset();
  } else {
    documentText_.reset();
    problem_ = EngineModel::describeForUser(answer.error());
  }
  emit detailChanged();
}

void DocumentsBrowserModel::previousPage() {
  if (!canPageBack()) return;
  offset_ = std::max<std::int64_t>(0, offset_ - kPageSize);
  emit pageChanged();
  loadPage();
}

// With 120 documents, offset 50 moves on to 100; there 100 + 50 is not below 120 and the call does
// nothing.
void DocumentsBrowserModel::nextPage() {
  if (!canPageForward()) return;
  offset_ += kPageSize;
  emit pageChanged();
  loadPage();
}

void DocumentsBrowserModel::find(const QString& text) {
  const auto query = parseFind(text);
  if (std::holds_alternative<FindNothing>(query)) return;
  if (std::holds_alternative<FindInvalid>(query)) {
    // Keeps an earlier look-up from replacing the message below.
    ++detailGeneration_;
    documentText_.reset();
    problem_ = QStringLiteral("Type a document id, or key=value.");
    emit detailChanged();
    return;
  }
  select(std::nullopt);
  if (const auto* byID = std::get_if<FindID>(&query)) {
    // The number may be the "_id" a document's JSON shows: the chosen
    // collection is asked for it first, then the others, then it is taken
    // as a vertex id. The document found names its collection in its JSON.
    QStringList collections;
    if (collection_) collections.append(*collection_);
    for (const auto& listed : collections_) {
      const QString name = QString::fromStdString(listed.name);
      // The chosen collection already leads the list and is not asked twice; with none chosen,
      // this holds for each name.
      if (name != collection_) collections.append(name);
    }
    return lookUp(
        [this, id = byID->id, collections](auto done) {
          engine_.documentByNumber(id, collections, database_, std::move(done));
        },
        true);
  }
  const auto& pair = std::get<FindKeyValue>(query);
  lookUp([this, pair](auto done) { engine_.document(pair.key, pair.value, database_, std::move(done)); }, true);
}

void DocumentsBrowserModel::follow(const std::string& found) {
  // The document names its collection ("_label") and its number in it
  // ("_id"); a store that names documents by vertex id gives that id.
  const auto json = nlohmann::json::parse(found, nullptr, false);
  // Parsing runs without exceptions, and bad JSON gives a value that is no object; the document
  // then stays shown and nothing is selected.
  if (!json.is_object()) return;
  // Remains the answer when the label is missing or not among the listed collections.
  std::optional<QString> collection = collection_;
  if (const auto label = json.find("_label"); label != json.end() && label->is_string()) {
    const QString name = QString::fromStdString(label->get<std::string>());
    if (std::ranges::any_of(collections_, [&](const auto& listed) { return listed.name == label->get<std::string>(); }))
      collection = name;
  }
  std::optional<std::int64_t> number;
  if (const auto id = json.find("_id"); id != json.end()) {
    if (id->is_number_integer()) number = id->get<std::int64_t>();
    if (id->is_string()) {
      // A string id goes through the find parser: "17" gives 17, while text that is no number
      // leaves the document unfollowed.
      const auto parsed = parseFind(QString::fromStdString(id->get<std::string>()));
      if (const auto* byID = std::get_if<FindID>(&parsed)) number = byID->id;
    }
  }
  if (!collection || !number) return;
  // The collection box follows the document at once; its row is chosen
  // once it is known where the collection lists it.
  if (collection != collection_) {
    collection_ = collection;
    offset_ = 0;
    rows_.clear();
    emit pageChanged();
  }
  // Taken without raising it: this step belongs to the look-up just shown, and a newer look-up or
  // a cleared selection cancels it.
  const auto generation = detailGeneration_;
  QPointer<DocumentsBrowserModel> guard(this);
  engine_.documentRow(*collection, *number, database_,
                      [guard, generation, collection](std::optional<EngineModel::DocumentRow> row) {
                        if (!guard || generation != guard->detailGeneration_ || collection != guard->collection_) return;
                        auto& self = *guard;
                        if (row) {
                          // Whole division rounds down to the start of the page: index 73 gives 73
                          // / 50 * 50 = 50.
                          self.offset_ = row->index / kPageSize * kPageSize;
                          if (self.selectedID_ != row->id) {
                            self.selectedID_ = row->id;
                            emit self.selectionChanged();
                          }
                        }
                        // Also needed when no row was found, since the rows were cleared if the
                        // collection changed.
                        self.loadPage();
                      });
}

}  // namespace ostrel::app
