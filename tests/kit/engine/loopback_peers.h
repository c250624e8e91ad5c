#pragma once
// Loopback peers for the remote connection tests: a TLS front that
// terminates TLS with a test certificate and relays the bytes to a plain
// server port, and a listener that accepts connections and never answers.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::kit::test {

class TlsFront {
 public:
  TlsFront(const std::string& certificate, const std::string& privateKey, std::uint16_t backendPort);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  bool ok() const { return context_ != nullptr && listener_ >= 0; }
  std::uint16_t port() const { return port_; }

 private:
  void acceptLoop();
  void relay(int client);

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t backendPort_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> relays_;  // guarded by mutex_
};

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<int> accepted_;  // touched by the acceptor, then by the destructor after the join
};

// A listening loopback socket on a free port, or -1.
int listenOnLoopback(std::uint16_t& port);

}  // namespace ostrel::kit::test
