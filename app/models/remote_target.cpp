/*
 * Adapts kit::RemoteConnection to the RemoteTarget interface and supplies the opener that builds
 * the adapter. The opener passes its options to kit::RemoteConnection::open and, when that reports
 * back, hands on either the error or a wrapped connection. From then on query, adminCommand and
 * close go straight to the shared connection.
 */
#include "app/models/remote_target.h"

namespace ostrel::app {
namespace {

class KitRemoteTarget final : public RemoteTarget {
 public:
  explicit KitRemoteTarget(std::shared_ptr<kit::RemoteConnection> remote) : remote_(std::move(remote)) {}
  void query(std::string script, std::string database, kit::Completion<std::string> done) override {
    remote_->query(std::move(script), std::move(database), std::move(done));
  }
  void adminCommand(std::string command, nlohmann::json arguments,
                    kit::Completion<std::optional<std::string>> done) override {
    remote_->adminCommand(std::move(command), std::move(arguments), std::move(done));
  }
  void close(std::move_only_function<void()> done) override { remote_->close(std::move(done)); }

 private:
  std::shared_ptr<kit::RemoteConnection> remote_;
};

}  // namespace

RemoteOpener kitRemoteOpener() {
  return [](kit::RemoteOptions options, kit::Completion<std::shared_ptr<RemoteTarget>> done) {
    kit::RemoteConnection::open(std::move(options),
                                [done = std::move(done)](kit::Result<std::shared_ptr<kit::RemoteConnection>> r) mutable {
                                  if (!r) return done(std::unexpected(r.error()));
                                  // The explicit conversion to the base pointer keeps
                                  // KitRemoteTarget private to this namespace; callers see the
                                  // interface alone.
                                  done(std::shared_ptr<RemoteTarget>(std::make_shared<KitRemoteTarget>(std::move(*r))));
                                });
  };
}

}  // namespace ostrel::app
