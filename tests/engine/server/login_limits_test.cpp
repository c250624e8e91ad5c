// Where and how often a password is checked, against a real server on
// loopback with many client addresses (each 127.x.y.z a client of its own
// unless a case says otherwise): a check of a login's credentials on
// another database is a login there, a refused database costs no second
// check on a connection, no number of addresses gets past an account's
// bound, a flood on one account leaves the login workers to the others,
// and a guesser's wait holds only the accounts it guesses. Each case shows
// the attack refused and a legitimate client served meanwhile, by answers
// and counts, never by timings. Every client read gives up after 10 s.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/server/network_server.h"
#include "engine/server/ostr_frame.h"
#include "engine/storage/user_capabilities.h"
#include "engine/storage/users.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::RawClient;
using test::ReceivedFrame;

constexpr std::uint8_t wire(OstrMessageType type) { return static_cast<std::uint8_t>(type); }
constexpr std::uint8_t kQuery = wire(OstrMessageType::query);
constexpr std::uint8_t kValue = wire(OstrMessageType::value);
constexpr std::uint8_t kEnd = wire(OstrMessageType::end);
constexpr std::uint8_t kAdmin = wire(OstrMessageType::adminCommand);
constexpr std::uint8_t kError = wire(OstrMessageType::error);
constexpr std::uint8_t kHello = wire(OstrMessageType::saslPlainHello);
constexpr std::uint8_t kFlushPrivileges = wire(OstrMessageType::flushPrivileges);

const std::string kNoVertex("\x03\0\0\0\0\0\0\0\0", 9);

constexpr std::string_view kUncheckedForAddress = "refused unchecked: too many failed logins for this user from its address";
constexpr std::string_view kUncheckedForAccount =
    "refused unchecked: too many failed logins for this user, and its address never logged in as it";

std::string credentials(std::string_view user, std::string_view password) {
  return "\0"s + std::string(user) + "\0"s + std::string(password);
}

// GraphBinary as a driver writes it.
std::string sized(std::string_view text) {
  std::string out;
  appendBig(out, static_cast<std::uint32_t>(text.size()));
  return out + std::string(text);
}
std::string typedString(std::string_view text) { return "\x03\x00"s + sized(text); }

std::string gremlinRequest(char id, std::string_view op,
                           const std::vector<std::pair<std::string_view, std::string>>& arguments) {
  std::string out = "\x81"s + std::string(16, id) + sized(op) + sized("");
  appendBig(out, static_cast<std::uint32_t>(arguments.size()));
  for (const auto& [key, value] : arguments) out += typedString(key) + value;
  return out;
}

// The status of the next Gremlin answer, or -1.
int gremlinStatus(RawClient& ws) {
  auto answer = ws.readWebSocketFrame();
  if (!answer || answer->payload.size() < 22) return -1;
  return static_cast<int>(loadBig<std::uint32_t>(answer->payload.data() + 18));
}

class LoginLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    setUserKdfIterations(1000);  // cheap derivations, unless a case needs them slow
    setLogSink([this](LogLevel, std::string_view line) {
      std::lock_guard lock(logMutex_);
      log_.emplace_back(line);
    });
    auto engine = EngineHandle::open(dir_ / "data", 64ull << 20);
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
  }
  void TearDown() override {
    stop();
    setLogSink(nullptr);
    setUserKdfIterations(0);
  }

  // Logins required (main has users); no wait runs out during a case, and
  // refusals are answered at once unless a case holds them.
  ServerSettings settings() {
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    settings.runner = &runRequestScript;
    settings.loopbackAddressesApart = true;
    settings.loginFailureDelay = 1h;
    settings.loginFailureMaxDelay = 1h;
    settings.loginRefusalDelay = 0ms;
    settings.accountFailureDecay = 1h;
    settings.loginTimeout = 10min;
    return settings;
  }

  void start(ServerSettings settings) {
    auto server = NetworkServer::start(engine_->registry(), std::move(settings));
    ASSERT_TRUE(server) << errorName(server.error());
    server_ = std::move(*server);
    auto loop = Thread::start([this] { ran_ = server_->run(); });
    ASSERT_TRUE(loop);
    loop_ = std::move(*loop);
  }

  void stop() {
    if (!server_) return;
    server_->requestStop();
    loop_.join();
    server_.reset();
  }

  void addUser(std::string_view database, std::string_view user, std::string_view password,
               std::uint32_t capabilities) {
    ASSERT_TRUE(engine_->registry().openService(database));
    auto store = engine_->registry().serviceForRequest(engine_->registry().databasePath(database));
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->addUser(user, password, capabilities));
  }

  RawClient from(std::string_view address) { return RawClient::tcpFrom(server_->port(), std::string(address)); }

  // Sends a hello and reads its answer: true when accepted.
  static bool hello(RawClient& client, std::string_view database, std::string_view user,
                    std::string_view password) {
    client.sendFrame(kHello, database, credentials(user, password));
    auto answer = client.readFrame();
    if (!answer || answer->type != kValue) return false;
    auto end = client.readFrame();
    return end && end->type == kEnd;
  }

  // A login's answer: "in", "Unauthorized", "busy" (the busy line), or what else came.
  static std::string login(RawClient& client, std::string_view database, std::string_view user,
                           std::string_view password) {
    client.sendFrame(kHello, database, credentials(user, password));
    auto answer = client.readFrame();
    if (!answer) {
      return client.readToEnd().find("server busy (597)") != std::string::npos ? "busy" : "(closed)";
    }
    if (answer->type == kError) return test::errorFrameName(*answer);
    auto end = client.readFrame();
    return answer->type == kValue && end && end->type == kEnd ? "in" : "(odd answer)";
  }

  // The answer to one request: a query's first value, the last string
  // reply of an administration command, "error:<name>" for an error frame,
  // "end" for a bare end frame.
  static std::string request(RawClient& client, std::uint8_t type, std::string_view database,
                             std::string_view body) {
    client.sendFrame(type, database, body);
    std::optional<std::string> answer;
    while (auto frame = client.readFrame()) {
      if (frame->type == kError) {
        answer = "error:" + test::errorFrameName(*frame);
        if (type != kQuery) return *answer;
      } else if (frame->type == kEnd) {
        return answer.value_or("end");
      } else if (type == kQuery) {
        if (!answer) answer = frame->partTwo;
      } else {
        answer = test::stringFrameText(*frame);
      }
    }
    return answer.value_or("(no answer)");
  }

  std::string count(RawClient& client, std::string_view database) {
    return request(client, kQuery, database, "g.V().count()");
  }

  std::size_t logCount(std::string_view containing, std::string_view also = {}) {
    std::lock_guard lock(logMutex_);
    std::size_t found = 0;
    for (const std::string& line : log_) {
      if (line.find(containing) != std::string::npos && line.find(also) != std::string::npos) ++found;
    }
    return found;
  }

  // Waits (20 s at most) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 4000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  test::TempDir dir_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  Result<void> ran_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
};

// alpha's administrator gives alpha a user named like main's administrator
// and logs in as it, then names main: every path that checks those
// credentials on main (a query, FLUSH PRIVILEGES, a command on main, a
// driver's traversal source) is a login on main, logged as a failed one
// with the address and counted against main's admin: after the first wrong
// guess the right one is refused unchecked, nothing makes the connection a
// server administrator, and main's admin then meets the account's bound
// from a new address. Meanwhile main's admin is served from the address he
// logged in from, and a user with the same password on two databases gets
// his rights on both.
TEST_F(LoginLimits, ARightsLookUpOnAnotherDatabaseIsALoginThere) {
  addUser("main", "admin", "secret", kCapabilityFullRights);
  addUser("main", "twin", "same", kCapabilityRunGremlin);
  addUser("alpha", "uadm", "pw", kCapabilityFullRights);
  addUser("alpha", "twin", "other", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.accountFailureLimit = 1;
  start(config);
  RawClient admin = from("127.0.1.2");
  ASSERT_TRUE(hello(admin, "main", "admin", "secret"));
  RawClient uadm = from("127.0.1.1");
  ASSERT_TRUE(hello(uadm, "alpha", "uadm", "pw"));

  struct Case {
    std::string_view what;
    std::string_view guess;
  };
  constexpr Case kGuesses[] = {{"a wrong guess, checked", "guess-1"}, {"the right one, refused unchecked", "secret"}};
  for (const Case& c : kGuesses) {
    SCOPED_TRACE(c.what);
    const std::string addUserCommand = fmt::format(
        R"({{"add_user":{{"db_name":"alpha","username":"admin","password":"{}","capabilities":15}}}})", c.guess);
    ASSERT_EQ(request(uadm, kAdmin, "alpha", addUserCommand), R"({"status":"ok","message":"User created"})");
    RawClient guesser = from("127.0.1.1");
    ASSERT_TRUE(hello(guesser, "alpha", "admin", c.guess));
    EXPECT_EQ(count(guesser, "main"), "error:Unauthorized");
    EXPECT_EQ(request(guesser, kFlushPrivileges, "alpha", ""), "error:Unauthorized");
    EXPECT_EQ(request(guesser, kAdmin, "alpha", R"({"list_users":{"db_name":"main"}})"), "error:Unauthorized");
    EXPECT_EQ(count(guesser, "alpha"), kNoVertex);  // his own database still serves him
    EXPECT_FALSE(server_->authRequired().load());
    EXPECT_EQ(count(admin, "main"), kNoVertex);
  }
  EXPECT_EQ(logCount("rights look-up failure on DB 'main' (user 'admin' from 127.0.1.1)"), 1u);  // the one check
  EXPECT_GE(logCount("rights look-up failure on DB 'main' (user 'admin' from 127.0.1.1, refused unchecked"), 1u);

  // A driver's traversal source naming another database: the same check.
  // The eval is held for the login and answered after it.
  RawClient driver = from("127.0.1.3");
  ASSERT_TRUE(driver.upgradeAsDriver());
  std::string aliases = "\x0A\x00"s;
  appendBig(aliases, std::uint32_t{1});
  aliases += typedString("g") + typedString("alpha");
  driver.sendWebSocketFrame(
      0x82, gremlinRequest(1, "eval", {{"gremlin", typedString("g.V().count()")}, {"aliases", aliases}}));
  ASSERT_EQ(gremlinStatus(driver), 407);
  driver.sendWebSocketFrame(0x82, gremlinRequest(2, "authentication", {{"sasl", typedString(credentials("twin", "same"))}}));
  EXPECT_EQ(gremlinStatus(driver), 403);
  EXPECT_EQ(logCount("rights look-up failure on DB 'alpha' (user 'twin' from 127.0.1.3)"), 1u);

  // Counted against main's admin: one failure is its bound here, so a
  // new address is refused even the right password, while the address he
  // logged in from gets in.
  RawClient fresh = from("127.0.1.9");
  EXPECT_EQ(login(fresh, "main", "admin", "secret"), "Unauthorized");
  EXPECT_EQ(logCount("OSTR auth failure (user 'admin' from 127.0.1.9", kUncheckedForAccount), 1u);
  RawClient again = from("127.0.1.2");
  EXPECT_EQ(login(again, "main", "admin", "secret"), "in");

  // The same password on two databases: the rights on both.
  addUser("main", "pair", "same", kCapabilityRunGremlin);
  addUser("alpha", "pair", "same", kCapabilityRunGremlin);
  RawClient pair = from("127.0.1.4");
  ASSERT_TRUE(hello(pair, "alpha", "pair", "same"));
  EXPECT_EQ(count(pair, "main"), kNoVertex);
  EXPECT_EQ(count(pair, "alpha"), kNoVertex);
}

// A reading user names 17 other databases that have a user of his name
// with another password, on 8 connections from addresses of their own,
// three times over: each connection costs one derivation per database, the
// first time, and none after, also when a user record changes elsewhere.
// Meanwhile the administrator is served and a user with the same password
// on one of them reads it.
TEST_F(LoginLimits, ARefusedDatabaseCostsNoSecondDerivationOnAConnection) {
  constexpr int kDatabases = 17;
  constexpr int kConnections = 8;
  addUser("main", "admin", "pw", kCapabilityFullRights);
  addUser("main", "reader", "pw", kCapabilityRunGremlin);
  for (int d = 0; d < kDatabases; ++d) addUser(fmt::format("db{}", d), "reader", "other", kCapabilityRunGremlin);
  addUser("db5", "admin", "pw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.loginFailureDelay = 0ms;  // each connection's own checks, not the throttle, are what is counted
  config.loginFailureMaxDelay = 0ms;
  config.accountFailureLimit = 1'000'000;
  start(config);
  RawClient admin = from("127.0.2.1");
  ASSERT_TRUE(hello(admin, "main", "admin", "pw"));
  std::vector<RawClient> readers;
  for (int c = 0; c < kConnections; ++c) {
    readers.push_back(from(fmt::format("127.0.2.{}", 10 + c)));
    ASSERT_TRUE(hello(readers.back(), "main", "reader", "pw"));
  }
  auto round = [&] {
    for (RawClient& reader : readers) {
      for (int d = 0; d < kDatabases; ++d) EXPECT_EQ(count(reader, fmt::format("db{}", d)), "error:Unauthorized");
    }
  };
  const std::uint64_t before = userKeyDerivations();
  round();
  const std::uint64_t first = userKeyDerivations() - before;
  EXPECT_EQ(first, static_cast<std::uint64_t>(kDatabases * kConnections));
  round();
  addUser("main", "someone", "pw", kCapabilityRunGremlin);  // a record changes elsewhere
  round();
  EXPECT_EQ(userKeyDerivations() - before, first + 1);  // the new user's own record only
  EXPECT_EQ(count(admin, "main"), kNoVertex);
  EXPECT_EQ(count(admin, "db5"), kNoVertex);
}

// 300 wrong passwords for main's admin, each from a never-seen address,
// the right one among them after the account's bound (20 here): from then
// on every guess is refused unchecked, the right one too. Meanwhile admin
// gets in, every time, from the address he logged in from before, and
// another user from a new address; after the flood, a new address is still
// refused for admin until the count falls.
TEST_F(LoginLimits, FreshAddressesCannotGuessPastTheAccountsBound) {
  constexpr int kLimit = 20;
  constexpr int kGuesses = 300;
  constexpr int kRightGuess = 100;
  constexpr int kThreads = 6;
  addUser("main", "admin", "right", kCapabilityFullRights);
  addUser("main", "reader", "pw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.accountFailureLimit = kLimit;
  start(config);
  RawClient first = from("127.0.3.1");
  ASSERT_TRUE(hello(first, "", "admin", "right"));

  std::atomic<int> next{0};
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&] {
      for (int n = next++; n < kGuesses; n = next++) {
        RawClient guesser = from(fmt::format("127.3.{}.{}", n / 200, n % 200 + 1));
        const std::string answer = login(guesser, "", "admin", n == kRightGuess ? "right" : fmt::format("guess {}", n));
        (answer == "in" ? accepted : answer == "Unauthorized" ? refused : other)++;
      }
    });
  }
  int ownLogins = 0;
  int ownIn = 0;
  while (next.load() < kGuesses) {
    RawClient own = from("127.0.3.1");
    ++ownLogins;
    if (login(own, "", "admin", "right") == "in") ++ownIn;
  }
  RawClient reader = from("127.0.3.2");
  EXPECT_EQ(login(reader, "", "reader", "pw"), "in");
  for (std::thread& thread : flood) thread.join();

  EXPECT_EQ(accepted.load(), 0);
  EXPECT_EQ(refused.load(), kGuesses);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(ownLogins, 1);
  EXPECT_EQ(ownIn, ownLogins);
  RawClient afterwards = from("127.0.3.9");
  EXPECT_EQ(login(afterwards, "", "admin", "right"), "Unauthorized");
  RawClient trusted = from("127.0.3.1");
  EXPECT_EQ(login(trusted, "", "admin", "right"), "in");
  EXPECT_EQ(count(trusted, "main"), kNoVertex);
}

// A flood of wrong passwords for admin (who has not logged in since the
// start, so each guess is derived) from ever new addresses, more at once
// than the login queue holds, with slow derivations: admin's guesses hold
// at most one derivation and a few places in line, the rest are turned
// away busy, and other users who have not logged in either get in, each
// from a new address, while the flood goes on.
TEST_F(LoginLimits, AFloodOnOneAccountLeavesTheLoginWorkersToOthers) {
  constexpr int kOthers = 6;
  constexpr int kFlooders = 48;
  setUserKdfIterations(100'000);  // slow enough that the flood always has derivations waiting
  addUser("main", "admin", "pw", kCapabilityFullRights);
  for (int u = 0; u < kOthers; ++u) addUser("main", fmt::format("user{}", u), "pw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.loginWorkers = 2;
  config.loginQueue = 32;  // an account's line and an address's share: 4
  config.accountFailureLimit = 1'000'000;  // every guess checked: only the derivation bound is at work
  config.loginRefusalDelay = 10ms;
  start(config);

  std::atomic<bool> flooding{true};
  std::atomic<int> addresses{0};
  std::atomic<int> refused{0};
  std::atomic<int> busy{0};
  std::atomic<int> other{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < kFlooders; ++t) {
    flood.emplace_back([&] {
      while (flooding.load()) {
        const int n = addresses++;
        RawClient guesser = from(fmt::format("127.4.{}.{}", n / 200 % 200, n % 200 + 1));
        const std::string answer = login(guesser, "", "admin", "guess");
        (answer == "Unauthorized" ? refused : answer == "busy" ? busy : other)++;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return refused.load() >= 4 && busy.load() >= kFlooders; }));
  std::vector<std::string> answers;
  for (int u = 0; u < kOthers; ++u) {
    RawClient user = from(fmt::format("127.0.4.{}", u + 1));
    answers.push_back(login(user, "", fmt::format("user{}", u), "pw"));
  }
  const int refusedMeanwhile = refused.load();
  EXPECT_TRUE(eventually([&] { return refused.load() > refusedMeanwhile; }));  // the flood still checked
  flooding = false;
  for (std::thread& thread : flood) thread.join();
  for (int u = 0; u < kOthers; ++u) EXPECT_EQ(answers[u], "in") << "user" << u;
  EXPECT_EQ(other.load(), 0);
}

// From one address: a wrong password for admin, then a good login of the
// guesser's own account, over and over. The good login clears nothing of
// admin's: every later guess for admin from that address is refused
// unchecked, the right password too; admin is let in from another address.
TEST_F(LoginLimits, AGoodLoginClearsOnlyItsOwnAccountsFailures) {
  addUser("main", "admin", "secret", kCapabilityFullRights);
  addUser("main", "reader", "pw", kCapabilityRunGremlin);
  start(settings());
  struct Case {
    std::string_view user;
    std::string_view password;
    std::string_view answer;
  };
  constexpr Case kRounds[] = {
      {"admin", "guess 1", "Unauthorized"}, {"reader", "pw", "in"},
      {"admin", "guess 2", "Unauthorized"}, {"reader", "pw", "in"},
      {"admin", "secret", "Unauthorized"},  {"reader", "pw", "in"},
  };
  for (const Case& c : kRounds) {
    RawClient client = from("127.0.5.1");
    EXPECT_EQ(login(client, "", c.user, c.password), c.answer) << c.user << " " << c.password;
  }
  EXPECT_EQ(logCount("OSTR auth failure (user 'admin' from 127.0.5.1)"), 1u);  // the one check
  EXPECT_EQ(logCount("OSTR auth failure (user 'admin' from 127.0.5.1", kUncheckedForAddress), 2u);
  RawClient admin = from("127.0.5.2");
  EXPECT_EQ(login(admin, "", "admin", "secret"), "in");
  EXPECT_EQ(count(admin, "main"), kNoVertex);
}

// Everyone on one address, as behind one NAT (the loopback network counted
// as one client): a guesser keeps four wrong logins for admin in flight,
// and meanwhile bob (who logged in before) and carol (who has not) log in
// from that address, again and again, and get in every time; admin's own
// right password is refused there while the guesser's wait holds.
TEST_F(LoginLimits, AGuessersWaitKeepsOutOnlyTheAccountsItGuesses) {
  addUser("main", "admin", "secret", kCapabilityFullRights);
  addUser("main", "bob", "bobpw", kCapabilityRunGremlin);
  addUser("main", "carol", "carolpw", kCapabilityRunGremlin);
  ServerSettings config = settings();
  config.loopbackAddressesApart = false;
  config.loginRefusalDelay = 20ms;
  start(config);
  RawClient bobBefore = from("127.0.0.1");
  ASSERT_TRUE(hello(bobBefore, "", "bob", "bobpw"));

  std::atomic<bool> guessing{true};
  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  std::vector<std::thread> guessers;
  for (int t = 0; t < 4; ++t) {
    guessers.emplace_back([&, t] {
      std::optional<RawClient> guesser;
      for (int n = 0; guessing.load(); ++n) {
        if (!guesser) guesser.emplace(from("127.0.6.1"));
        const std::string answer = login(*guesser, "", "admin", fmt::format("guess {} {}", t, n));
        (answer == "Unauthorized" ? refused : other)++;
        if (answer != "Unauthorized") guesser.reset();
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return refused.load() >= 8; }));
  struct Case {
    std::string_view user;
    std::string_view password;
    std::string_view answer;
  };
  constexpr Case kCases[] = {
      {"bob", "bobpw", "in"}, {"carol", "carolpw", "in"}, {"admin", "secret", "Unauthorized"},
  };
  for (int round = 0; round < 4; ++round) {
    for (const Case& c : kCases) {
      RawClient client = from("127.0.6.2");
      EXPECT_EQ(login(client, "", c.user, c.password), c.answer) << c.user << " round " << round;
    }
  }
  const int refusedMeanwhile = refused.load();
  EXPECT_TRUE(eventually([&] { return refused.load() > refusedMeanwhile; }));
  guessing = false;
  for (std::thread& thread : guessers) thread.join();
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace ostrel
