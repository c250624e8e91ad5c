/*
 * Keeps the settings in a map that is filled once from the file and answers every read from then
 * on. A change updates the map under the lock and then writes the whole map out through
 * writeLocked(), so the file follows memory and is not read again. fromJson() and toJson() are the
 * two directions of one mapping and have to change together.
 */
#include "app/platform/json_settings_store.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace ostrel::app {
namespace {

std::optional<kit::SettingsValue> fromJson(const QJsonValue& json) {
  switch (json.type()) {
    case QJsonValue::Bool: return json.toBool();
    case QJsonValue::Double: {
      const double number = json.toDouble();
      // Integers are written as integers; a whole number in the integer range
      // reads back as one.
      if (number == static_cast<double>(static_cast<std::int64_t>(number)) && number >= -9.0e15 && number <= 9.0e15)
        return static_cast<std::int64_t>(json.toInteger());
      return number;
    }
    case QJsonValue::String: return json.toString().toStdString();
    // One element that is not a string rejects the whole list; an empty array reads as an empty
    // list.
    case QJsonValue::Array: {
      std::vector<std::string> texts;
      for (const auto& item : json.toArray()) {
        if (!item.isString()) return std::nullopt;
        texts.push_back(item.toString().toStdString());
      }
      return texts;
    }
    // Data is recognised by its exact shape, a single member "data" holding a string; a second
    // member makes the object unknown.
    case QJsonValue::Object: {
      const auto object = json.toObject();
      if (object.size() != 1 || !object.value("data").isString()) return std::nullopt;
      const auto bytes = QByteArray::fromBase64(object.value("data").toString().toLatin1());
      return kit::SettingsData{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    }
    default: return std::nullopt;
  }
}

// The visitor needs an overload for each type a SettingsValue can hold. The bytes 1, 2, 3 come out
// as {"data": "AQID"}.
QJsonValue toJson(const kit::SettingsValue& value) {
  struct Visitor {
    QJsonValue operator()(bool b) const { return b; }
    QJsonValue operator()(std::int64_t i) const { return static_cast<qint64>(i); }
    QJsonValue operator()(double d) const { return d; }
    QJsonValue operator()(const std::string& s) const { return QString::fromStdString(s); }
    QJsonValue operator()(const kit::SettingsData& d) const {
      const QByteArray bytes(reinterpret_cast<const char*>(d.bytes.data()), static_cast<qsizetype>(d.bytes.size()));
      return QJsonObject{{"data", QString::fromLatin1(bytes.toBase64())}};
    }
    QJsonValue operator()(const std::vector<std::string>& list) const {
      QJsonArray array;
      for (const auto& s : list) array.append(QString::fromStdString(s));
      return array;
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace

// Takes no lock, as no other thread can hold the store yet. Entries that fromJson() rejects do not
// enter the map, so the next write leaves them out of the file.
JsonSettingsStore::JsonSettingsStore(QString path) : path_(std::move(path)) {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly)) return;
  const auto document = QJsonDocument::fromJson(file.readAll());
  if (!document.isObject()) return;
  const auto object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (auto value = fromJson(it.value())) values_.emplace(it.key().toStdString(), std::move(*value));
  }
}

std::optional<kit::SettingsValue> JsonSettingsStore::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void JsonSettingsStore::setValue(std::string_view key, kit::SettingsValue value) {
  std::lock_guard lock(mutex_);
  values_.insert_or_assign(std::string(key), std::move(value));
  // The map already has the new value, which therefore holds for this run even if the write fails.
  writeLocked();
}

void JsonSettingsStore::removeValue(std::string_view key) {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  // Removing an absent key costs no write and leaves lastWriteSucceeded() as it was.
  if (it == values_.end()) return;
  values_.erase(it);
  writeLocked();
}

bool JsonSettingsStore::lastWriteSucceeded() const {
  std::lock_guard lock(mutex_);
  return lastWriteSucceeded_;
}

QString JsonSettingsStore::defaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/OstrelDB/settings.json";
}

// The caller holds mutex_, which is not recursive, so nothing in here may call a member that locks
// it.
void JsonSettingsStore::writeLocked() {
  QJsonObject object;
  for (const auto& [key, value] : values_) object.insert(QString::fromStdString(key), toJson(value));
  // QSaveFile does not make missing folders.
  QDir().mkpath(QFileInfo(path_).absolutePath());
  QSaveFile file(path_);
  // commit() replaces the old file and is reached only when opening and writing succeeded;
  // otherwise QSaveFile discards its temporary file and the old settings stay.
  lastWriteSucceeded_ = file.open(QIODevice::WriteOnly) &&
                        file.write(QJsonDocument(object).toJson(QJsonDocument::Indented)) >= 0 && file.commit();
}

}  // namespace ostrel::app
