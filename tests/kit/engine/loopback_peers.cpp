#include "tests/kit/engine/loopback_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::kit::test {
namespace {

// Limits each wait, so an idle loop looks at stopping_ again after at most this time.
constexpr int kPollMilliseconds = 50;

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, kPollMilliseconds) > 0;
}

int connectToLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// vanished peer into a false result instead of a SIGPIPE that would end the test process.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::send(fd, data, size, MSG_NOSIGNAL);
    if (wrote <= 0) return false;
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

int listenOnLoopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays zero, which asks the system for a free port; getsockname then reads back the
  // one it chose.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

TlsFront::TlsFront(const std::string& certificate, const std::string& privateKey, std::uint16_t backendPort)
    : backendPort_(backendPort) {
  context_ = SSL_CTX_new(TLS_server_method());
  if (context_ == nullptr ||
      SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context_, privateKey.c_str(), SSL_FILETYPE_PEM) != 1) {
    // SSL_CTX_free accepts null, so one branch serves every failure above. The null context_ makes
    // ok() false.
    SSL_CTX_free(context_);
    context_ = nullptr;
    return;
  }
  listener_ = listenOnLoopback(port_);
  if (listener_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsFront::~TlsFront() {
  stopping_.store(true);
  // The acceptor is joined first, because until then it could still add relays.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> relays;
  {
    std::lock_guard lock(mutex_);
    relays.swap(relays_);
  }
  for (auto& relay : relays) relay.join();
  if (listener_ >= 0) ::close(listener_);
  SSL_CTX_free(context_);
}

void TlsFront::acceptLoop() {
  while (!stopping_.load()) {
    if (!readable(listener_)) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mutex_);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void TlsFront::relay(int client) {
  SSL* session = SSL_new(context_);
  SSL_set_fd(session, client);
  const int backend = SSL_accept(session) == 1 ? connectToLoopback(backendPort_) : -1;
  char buffer[16384];
  while (backend >= 0 && !stopping_.load()) {
    pollfd entries[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
    // Bytes OpenSSL has already decrypted no longer make the socket readable, so they are checked
    // before waiting in poll.
    if (SSL_pending(session) == 0 && ::poll(entries, 2, kPollMilliseconds) <= 0) continue;
    if (SSL_pending(session) > 0 || (entries[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const int got = SSL_read(session, buffer, sizeof buffer);
      if (got <= 0) {
        if (SSL_get_error(session, got) == SSL_ERROR_WANT_READ) continue;
        break;
      }
      if (!writeAll(backend, buffer, static_cast<std::size_t>(got))) break;
    }
    if ((entries[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(backend, buffer, sizeof buffer, 0);
      if (got <= 0 || SSL_write(session, buffer, static_cast<int>(got)) <= 0) break;
    }
  }
  SSL_shutdown(session);
  SSL_free(session);
  if (backend >= 0) ::close(backend);
  ::close(client);
}

SilentListener::SilentListener() {
  listener_ = listenOnLoopback(port_);
  if (listener_ < 0) return;
  acceptor_ = std::thread([this] {
    while (!stopping_.load()) {
      if (!readable(listener_)) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The socket is kept open, so the client sees a connected peer without an answer rather than
      // a closed connection.
      if (client >= 0) accepted_.push_back(client);
    }
  });
}

SilentListener::~SilentListener() {
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  for (int fd : accepted_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace ostrel::kit::test
