// TLS on the server's TCP port and the client's wss:// urls, with a CA and
// certificates made for each test (nothing secret lives in the tree).
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/server/network_server.h"
#include "engine/server/remote_client.h"
#include "engine/server/tls_config.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace ostrel {
namespace {

// A query that answers nothing until its connection goes away.
Result<void> silentRunner(const ScriptRequest& request) {
  while (request.cancel->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return fail(Error::ShuttingDown);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path);
  out << text;
}

// The key of `files` rewritten as a SEC1 "EC PRIVATE KEY" block.
std::string sec1Key(const test::CertificateFiles& files) {
  FILE* in = std::fopen(files.privateKey.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(out);
  EVP_PKEY_free(key);
  return text;
}

TEST(TlsConfig, LoadsChainAndKeyFromOneDirectoryOrSaysWhy) {
  test::TempDir dir;
  auto files = test::makeTestCertificates(dir.path(), "server", {"IP:127.0.0.1"});
  ASSERT_TRUE(files);
  makeDirectories(dir / "other");
  writeFile(dir / "other/server.key", readFile(files->privateKey));
  writeFile(dir / "sec1.key", sec1Key(*files));
  writeFile(dir / "chain.crt", readFile(files->certificate) + readFile(files->caCertificate));
  writeFile(dir / "empty.crt", "no certificate here\n");
  writeFile(dir / "cut.crt", readFile(files->certificate).substr(0, 200));
  writeFile(dir / "empty.key", "-----BEGIN PRIVATE KEY-----\nMIIB\n");
  writeFile(dir / "big.crt", std::string(kMaxCertificateFileBytes + 1, 'x'));
  writeFile(dir / "garbled.key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  auto otherFiles = test::makeTestCertificates(dir / "other", "mismatch", {"IP:127.0.0.1"});
  ASSERT_TRUE(otherFiles);
  writeFile(dir / "mismatch.key", readFile(otherFiles->privateKey));

  struct Case { std::string certificate; std::string key; Error error; };
  const Case cases[] = {
      {files->certificate, files->privateKey, Error::None},
      {dir / "chain.crt", files->privateKey, Error::None},
      {files->certificate, dir / "sec1.key", Error::None},
      {files->certificate, dir / "other/server.key", Error::TlsCertKeyDirMismatch},
      {"server.crt", dir / "server.key", Error::TlsCertKeyDirMismatch},
      {dir / "empty.crt", files->privateKey, Error::MissingEndCertificateMarker},
      {dir / "cut.crt", files->privateKey, Error::MissingEndCertificateMarker},
      {dir / "big.crt", files->privateKey, Error::CertificateAuthorityBundleTooBig},
      {files->certificate, dir / "empty.key", Error::MissingEndMarker},
      {files->certificate, files->caCertificate, Error::MissingEndMarker},
      {files->certificate, dir / "garbled.key", Error::DecodeFailed},
      {files->certificate, dir / "mismatch.key", Error::TlsInternal},
      {files->certificate, dir / "absent.key", Error::FileNotFound},
  };
  for (const auto& c : cases) {
    auto context = loadServerTlsContext(c.certificate, c.key);
    EXPECT_EQ(errorName(context ? Error::None : context.error()), errorName(c.error)) << c.certificate << " " << c.key;
  }
}

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink([this](LogLevel, std::string_view line) {
      std::lock_guard lock(logMutex_);
      log_ += line;
      log_ += '\n';
    });
    auto engine = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    makeDirectories(dir_ / "tls");
  }
  void TearDown() override {
    if (server_) {
      server_->requestStop();
      loop_.join();
    }
    setLogSink(nullptr);
  }

  Result<void> start(std::optional<std::string> certificate, std::optional<std::string> key,
                     RequestScriptRunner runner = &runRequestScript) {
    ServerSettings settings;
    settings.runner = runner;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    settings.certificatePath = certificate;
    settings.privateKeyPath = key;
    settings.tlsHandshakeTimeout = handshakeTimeout_;
    auto server = NetworkServer::start(engine_->registry(), std::move(settings));
    if (!server) return fail(server.error());
    server_ = std::move(*server);
    auto loop = Thread::start([this] { (void)server_->run(); });
    EXPECT_TRUE(loop);
    loop_ = std::move(*loop);
    return {};
  }

  // A server with a certificate for `names`, its CA trusted by clients.
  void startWithCertificate(const std::vector<std::string>& names, RequestScriptRunner runner = &runRequestScript) {
    auto files = test::makeTestCertificates(dir_ / "tls", "server", names);
    ASSERT_TRUE(files);
    files_ = *files;
    auto started = start(files_.certificate, files_.privateKey, runner);
    ASSERT_TRUE(started) << errorName(started.error());
  }

  std::string wssUrl(std::string_view host) const {
    return "wss://" + std::string(host) + ":" + std::to_string(server_->port()) + "/";
  }

  std::string log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  // Runs openssl s_client against the port with stdin closed; its output.
  std::string sClient(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(server_->port()), "-CAfile",
                                     files_.caCertificate};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = ChildProcess::spawn(argv, true, true);
    EXPECT_TRUE(child);
    if (!child) return {};
    child->closeStandardInput();
    std::string output;
    char buffer[4096];
    while (true) {
      auto got = child->standardOutput().read(std::span<char>(buffer));
      if (!got || *got == 0) break;
      output.append(buffer, *got);
    }
    (void)child->wait();
    return output;
  }

  std::chrono::milliseconds handshakeTimeout_{10'000};
  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  test::CertificateFiles files_;
  std::mutex logMutex_;
  std::string log_;
};

TEST_F(TlsServerTest, OpensslClientHandshakesTls13AndVerifiesTheChain) {
  startWithCertificate({"IP:127.0.0.1", "DNS:localhost"});
  EXPECT_NE(log().find("(TLS 1.3)"), std::string::npos) << log();
  const std::string output = sClient({"-tls1_3", "-verify_return_error", "-verify_ip", "127.0.0.1"});
  EXPECT_NE(output.find("TLSv1.3"), std::string::npos) << output;
  EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;
  // TLS 1.2 is not offered by the server.
  const std::string refused = sClient({"-tls1_2"});
  EXPECT_NE(refused.find("Cipher is (NONE)"), std::string::npos) << refused;
}

TEST_F(TlsServerTest, AClientThatNeverHandshakesIsClosed) {
  handshakeTimeout_ = std::chrono::milliseconds(1);
  startWithCertificate({"IP:127.0.0.1"});
  test::RawClient silent = test::RawClient::tcp(server_->port());
  EXPECT_EQ(silent.readToEnd(), "");
}

TEST_F(TlsServerTest, HalfATlsConfigurationRefusesTheStart) {
  auto files = test::makeTestCertificates(dir_ / "tls", "server", {"IP:127.0.0.1"});
  ASSERT_TRUE(files);
  struct Case {
    std::optional<std::string> certificate;
    std::optional<std::string> key;
    std::string logged;
  };
  const Case cases[] = {
      {files->certificate, std::nullopt, "cert '" + files->certificate + "' / key '(none)': InvalidArgument"},
      {std::nullopt, files->privateKey, "cert '(none)' / key '" + files->privateKey + "': InvalidArgument"},
  };
  for (const Case& c : cases) {
    auto started = start(c.certificate, c.key);
    ASSERT_FALSE(started) << c.logged;
    EXPECT_EQ(started.error(), Error::InvalidArgument) << c.logged;
    EXPECT_NE(log().find("error (server): TLS: failed to load " + c.logged), std::string::npos) << log();
  }
}

TEST_F(TlsServerTest, EncryptedKeyRefusesTheStartWithoutAskingForAPassphrase) {
  auto files = test::makeTestCertificates(dir_ / "tls", "server", {"IP:127.0.0.1"});
  ASSERT_TRUE(files);
  // The same key, encrypted in the traditional PEM form with a passphrase.
  const std::string plain = readFile(files->privateKey);
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())),
                                               &BIO_free);
  ASSERT_TRUE(in);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  ASSERT_TRUE(out);
  static char passphrase[] = "secret";
  ASSERT_EQ(PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), EVP_aes_256_cbc(),
                                                 reinterpret_cast<unsigned char*>(passphrase), 6, nullptr, nullptr),
            1);
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  const std::string encrypted(data, static_cast<std::size_t>(length));
  ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos) << encrypted;
  const std::string keyPath = dir_ / "tls/encrypted.key";
  writeFile(keyPath, encrypted);
  auto started = start(files->certificate, keyPath);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), Error::DecodeFailed) << errorName(started.error());
}

TEST_F(TlsServerTest, CertificateAndKeyInDifferentDirectoriesRefuseTheStart) {
  auto files = test::makeTestCertificates(dir_ / "tls", "server", {"IP:127.0.0.1"});
  ASSERT_TRUE(files);
  makeDirectories(dir_ / "keys");
  writeFile(dir_ / "keys/server.key", readFile(files->privateKey));
  auto started = start(files->certificate, dir_ / "keys/server.key");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), Error::TlsCertKeyDirMismatch);
  EXPECT_NE(log().find("error (server): TLS: failed to load cert '" + files->certificate + "' / key '" +
                       dir_ / "keys/server.key" + "': TlsCertKeyDirMismatch"),
            std::string::npos)
      << log();
}

TEST_F(TlsServerTest, WssClientVerifiesTheChainAndTheHost) {
  startWithCertificate({"IP:127.0.0.1", "DNS:localhost"});
  test::TrustedCertificateFile trusted(files_.caCertificate);
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    auto connection = RemoteConnection::open(wssUrl(host), {});
    ASSERT_TRUE(connection) << host << ": " << errorName(connection.error());
    auto answer = (*connection)->query("main", "g.inject(1)");
    ASSERT_TRUE(answer) << errorName(answer.error());
    EXPECT_EQ(*answer, "[1]") << host;
    auto failed = (*connection)->query("main", "g.V(");
    ASSERT_TRUE(failed) << errorName(failed.error());
    EXPECT_EQ(*failed, R"(["ERROR:UnexpectedToken"])") << host;
    auto added = (*connection)->admin(R"({"add_database":{"db_name":"sales"}})");
    ASSERT_TRUE(added) << errorName(added.error());
    EXPECT_EQ(*added, R"({"status":"ok","message":"Database initialized"})");
  }
}

TEST_F(TlsServerTest, WssClientRefusesACertificateForAnotherHost) {
  startWithCertificate({"DNS:other.example", "IP:10.9.8.7"});
  test::TrustedCertificateFile trusted(files_.caCertificate);
  for (std::string_view host : {"127.0.0.1", "localhost"}) {
    auto connection = RemoteConnection::open(wssUrl(host), {});
    ASSERT_FALSE(connection) << host;
    EXPECT_EQ(connection.error(), Error::CertificateVerificationFailed) << host;
  }
  EXPECT_NE(log().find("did not verify"), std::string::npos) << log();
}

TEST_F(TlsServerTest, WssClientRefusesAnUntrustedChain) {
  startWithCertificate({"IP:127.0.0.1"});
  // Another CA in the trust store, not the one that signed the server's.
  test::TempDir elsewhere;
  auto stranger = test::makeTestCertificates(elsewhere.path(), "x", {"IP:127.0.0.1"});
  ASSERT_TRUE(stranger);
  test::TrustedCertificateFile trusted(stranger->caCertificate);
  auto connection = RemoteConnection::open(wssUrl("127.0.0.1"), {});
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error(), Error::CertificateVerificationFailed);
}

TEST_F(TlsServerTest, WssReadsGiveUpAtTheReceiveTimeout) {
  startWithCertificate({"IP:127.0.0.1"}, &silentRunner);
  test::TrustedCertificateFile trusted(files_.caCertificate);
  RemoteOptions options;
  options.receiveTimeout = std::chrono::milliseconds(50);
  auto connection = RemoteConnection::open(wssUrl("127.0.0.1"), {}, options);
  ASSERT_TRUE(connection) << errorName(connection.error());
  auto answer = (*connection)->query("main", "g.V()");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), Error::ReadFailed);
}

}  // namespace
}  // namespace ostrel
