// EngineModel: the target of the last quit. A launch always opens on this
// computer's engine and dials no server; when the app quit while working
// with a server, the next launch says so and offers to connect to it.
#include <QStringList>

#include "app/models/engine_model.h"

namespace ostrel::app {
namespace {

// "<connection id> connected" or "<connection id> not-connected"; absent
// while the target is this computer.
constexpr std::string_view kLastTargetKey = "lastTarget";

}  // namespace

void EngineModel::readLastTarget() {
  const auto value = settings_.value(kLastTargetKey);
  const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
  if (text) {
    const QStringList parts = QString::fromStdString(*text).split(QLatin1Char(' '));
    const QUuid id(parts.value(0));
    if (parts.size() == 2 && !id.isNull()) lastServer_ = LastServer{id, parts[1] == QLatin1String("connected")};
  }
  // Said once: the next launch speaks of this session's last target.
  settings_.removeValue(kLastTargetKey);
  connect(this, &EngineModel::targetChanged, this, [this] {
    if (lastServer_) {
      lastServer_.reset();
      emit launchNoticeChanged();
    }
    keepLastTarget();
  });
  connect(this, &EngineModel::remoteStatusChanged, this, &EngineModel::keepLastTarget);
  connect(this, &EngineModel::connectionsChanged, this, &EngineModel::launchNoticeChanged);
}

void EngineModel::keepLastTarget() {
  if (!remoteTarget_) return settings_.removeValue(kLastTargetKey);
  const bool connected = remoteState_ == RemoteState::connected;
  settings_.setValue(kLastTargetKey, (remoteTarget_->toString(QUuid::WithoutBraces) +
                                      (connected ? QStringLiteral(" connected") : QStringLiteral(" not-connected")))
                                         .toStdString());
}

const SavedConnection* EngineModel::launchNoticeServer() const {
  if (!lastServer_ || remoteTarget_) return nullptr;
  for (const auto& saved : connections_)
    if (saved.id == lastServer_->id) return &saved;
  return nullptr;
}

std::optional<QString> EngineModel::launchNotice() const {
  const SavedConnection* server = launchNoticeServer();
  if (!server) return std::nullopt;
  return lastServer_->connected
             ? tr("Opened on This Computer, as every launch does: the app was connected to %1 when it quit, and "
                  "connects to a server only when asked.")
                   .arg(server->name)
             : tr("Opened on This Computer: %1, the connection in use when the app quit, was not connected then.")
                   .arg(server->name);
}

void EngineModel::dismissLaunchNotice() {
  if (!lastServer_) return;
  lastServer_.reset();
  emit launchNoticeChanged();
}

}  // namespace ostrel::app
