// Where and how often a password is checked, against a server with the
// production settings (ServerSettings::fromEnvironment) and 600,000-round
// password records, each 127.x.y.z on loopback a client of its own unless a
// probe says otherwise. One benchmark per probe, each run once:
//   RightsLookUpGuesses: alpha's administrator gives alpha a user "admin",
//     sets its password to guess after guess (the right one, main's admin's,
//     is guess OSTREL_PROBE_RIGHT_GUESS, 60) and logs in as it from one
//     address, then sends FLUSH PRIVILEGES, which needs main's admin's
//     rights: guesses sent and checked (not refused unchecked) in
//     OSTREL_PROBE_SECONDS (45), and whether one made a server administrator.
//   RefusedQueriesNamingDatabases/0 and /1: a reading user on 8
//     connections (0: each from an address of its own; 1: all from one)
//     names 17 other databases, each with a user of his name and another
//     password, in turn, OSTREL_PROBE_ROUNDS (5) times: the process's CPU
//     per refused query, over all of them, in the first round and from
//     the second on, the derivations, and the administrator's query times
//     meanwhile.
//   FreshAddressGuesses: 3,000 wrong passwords for admin (who logged in
//     before from 127.0.0.2), each from a never-seen address, 100 at a
//     time, the right one as guess 1,000: whether it got in, and admin's
//     own logins from 127.0.0.2 meanwhile (share in, slowest).
//   OtherUsersDuringAFlood: wrong passwords for "stranger" (never logged
//     in) from never-seen addresses at 60 a second for OSTREL_PROBE_SECONDS
//     (20 here at most), and meanwhile 10 other users who have not logged
//     in either, each from a fresh address: share in, slowest, median.
//   GuessesBetweenOwnLogins: from one address, a wrong password for admin
//     then a good login of the guesser's own account, repeated for
//     OSTREL_PROBE_SECONDS (60 here at most): guesses checked per minute.
//   NeighbourBesideAGuesser: everyone on one address (the loopback network
//     as one client): a guesser keeps 4 wrong logins for admin in flight,
//     bob (who logged in before) and carol (who has not) log in every 2 s,
//     12 times each: how many got in within 3 s.
// OSTRELDB_SERVER_* variables change the server's settings as they do for
// ostreldb_serve (the account's bound among them).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/server/network_server.h"
#include "engine/server/ostr_frame.h"
#include "engine/storage/user_capabilities.h"
#include "engine/storage/users.h"
#include "tests/support/raw_client.h"

namespace {

using namespace ostrel;
using test::RawClient;
using Clock = std::chrono::steady_clock;
using namespace std::string_literals;
using namespace std::chrono_literals;

// Frame types travel and are compared as single bytes, so each enumerator used below is converted
// once here.
constexpr std::uint8_t wire(OstrMessageType type) { return static_cast<std::uint8_t>(type); }
constexpr std::uint8_t kQuery = wire(OstrMessageType::query);
constexpr std::uint8_t kValue = wire(OstrMessageType::value);
constexpr std::uint8_t kEnd = wire(OstrMessageType::end);
constexpr std::uint8_t kAdmin = wire(OstrMessageType::adminCommand);
constexpr std::uint8_t kError = wire(OstrMessageType::error);
constexpr std::uint8_t kHello = wire(OstrMessageType::saslPlainHello);
constexpr std::uint8_t kFlushPrivileges = wire(OstrMessageType::flushPrivileges);

// An unset or empty variable gives the fallback. A set one goes through strtol, so "12s" reads as
// 12 and text without a leading number as 0, not as the fallback.
long envOr(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Works on a copy, so the caller's samples keep their order. The index is cut down to a whole
// number: of 20 values, p = 0.5 gives 0.5 * 19 = 9.5, hence index 9, the tenth smallest, and p =
// 1.0 gives the largest. No samples give -1, which no measured time can be.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// User plus system time of all threads in the process. The server and the probe's clients share
// this process, so a difference between two readings holds the work of both.
double processCpuMilliseconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The layout of SASL PLAIN with an empty first field: NUL, user, NUL, password. The s suffix
// matters: without it "\0" would be read as an empty C string and the separators would vanish.
std::string credentials(std::string_view user, std::string_view password) {
  return "\0"s + std::string(user) + "\0"s + std::string(password);
}

// "in", "Unauthorized", "busy" or "(other)".
std::string login(RawClient& client, std::string_view database, std::string_view user, std::string_view password) {
  // The connection is not closed here, so a caller can go on to send requests or another login
  // over it.
  client.sendFrame(kHello, database, credentials(user, password));
  auto answer = client.readFrame();
  // Without a frame, the rest of the connection is searched for the busy text. A plain close
  // therefore gives "(other)", and only a stated turning away counts as "busy".
  if (!answer) return client.readToEnd().find("server busy (597)") != std::string::npos ? "busy" : "(other)";
  if (answer->type == kError) return test::errorFrameName(*answer);
  // An accepted login takes two frames, and the end frame must be read too. Left unread, it would
  // be the first frame requestError sees for the next request and would pass for an empty,
  // successful answer.
  auto end = client.readFrame();
  return answer->type == kValue && end && end->type == kEnd ? "in" : "(other)";
}

// The error name of a request's answer, "" when it ended without one.
std::string requestError(RawClient& client, std::uint8_t type, std::string_view database, std::string_view body) {
  client.sendFrame(type, database, body);
  std::string error;
  // Frames that are neither error nor end, such as a query's values, are read and dropped.
  while (auto frame = client.readFrame()) {
    if (frame->type == kError) {
      error = test::errorFrameName(*frame);
      // A query's error is kept while reading goes on to the end frame, so the connection can
      // carry the next query. For the other request types the error is taken as the last frame of
      // the answer.
      if (type != kQuery) return error;
    } else if (frame->type == kEnd) {
      return error;
    }
  }
  // Not empty on purpose: callers take "" as success, so a connection that ended early has to look
  // different from a request that was carried out.
  return "(no answer)";
}

// A server on a fresh data folder; the log is counted by what it holds.
struct Server {
  std::filesystem::path dir;
  std::unique_ptr<EngineHandle> engine;
  std::unique_ptr<NetworkServer> server;
  Thread loop;
  bool ready = false;
  // Guards log: the sink adds lines while the server's threads run, and logCount reads them from
  // the probe's thread.
  std::mutex logMutex;
  std::vector<std::string> log;

  // Opens the engine and fills in the settings but starts no server, so that a probe can add its
  // users first: check ready, call addUser as needed, then start(). Any step that fails returns
  // early with ready still false, and the destructor copes with what was built so far.
  explicit Server(bool addressesApart = true) {
    // The sink holds a pointer to this object, so it must be taken away before the object is gone;
    // the destructor does that last. Only lines with "failure" in them are kept, which is all
    // logCount can search.
    setLogSink([this](LogLevel, std::string_view line) {
      if (line.find("failure") == std::string_view::npos) return;
      std::lock_guard lock(logMutex);
      log.emplace_back(line);
    });
    char pattern[] = "/tmp/ostrel-bench-login-limits-XXXXXX";
    // mkdtemp writes the folder's name into pattern, which is why it is a writable array. On
    // failure dir stays empty, and the destructor then removes nothing.
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    auto opened = EngineHandle::open((dir / "data").string(), 1ull << 30);
    if (!opened) return;
    engine = std::move(*opened);
    // The environment is read first and the next three settings are laid over it, so variables
    // cannot move the probe to another database or address or change how loopback clients are told
    // apart.
    settings = ServerSettings::fromEnvironment();
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    settings.loopbackAddressesApart = addressesApart;
    ready = true;
  }
  // Opens the named database's service before asking for its store, so a probe can name a database
  // it has not used before. False means that one of the three steps failed.
  bool addUser(std::string_view database, std::string_view user, std::string_view password, std::uint32_t rights) {
    if (!engine->registry().openService(database)) return false;
    auto store = engine->registry().serviceForRequest(engine->registry().databasePath(database));
    return store && (*store)->addUser(user, password, rights).has_value();
  }
  // The server is stored in its member before the thread starts, because the thread reaches it
  // through this.
  bool start() {
    auto started = NetworkServer::start(engine->registry(), settings);
    if (!started) return false;
    server = std::move(*started);
    auto thread = Thread::start([this] { (void)server->run(); });
    if (!thread) return false;
    loop = std::move(*thread);
    return true;
  }
  std::uint16_t port() const { return server->port(); }
  // Counts lines that hold the given text and whose "refused unchecked" mark agrees with the flag.
  // With false, the marked lines are left out, which leaves the failures where a password was
  // really checked.
  std::size_t logCount(std::string_view containing, bool unchecked) {
    std::lock_guard lock(logMutex);
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const std::string& line) {
      return line.find(containing) != std::string::npos &&
             (line.find("refused unchecked") != std::string::npos) == unchecked;
    }));
  }
  // The order counts: run() must have returned before the server goes, the server was started on
  // the engine's registry and so goes before the engine, and the data folder is removed only after
  // the engine is closed.
  ~Server() {
    if (server) {
      server->requestStop();
      loop.join();
      server.reset();
    }
    engine.reset();
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    setLogSink(nullptr);
  }
  ServerSettings settings;
};

std::string address(int n) { return fmt::format("127.{}.{}.{}", 10 + n / 62500, n / 250 % 250, n % 250 + 1); }

void BM_RightsLookUpGuesses(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(envOr("OSTREL_PROBE_SECONDS", 45));
  const long rightGuess = envOr("OSTREL_PROBE_RIGHT_GUESS", 60);
  Server setup;
  if (!setup.ready || !setup.addUser("main", "admin", "main secret", kCapabilityFullRights) ||
      !setup.addUser("alpha", "uadm", "pw", kCapabilityFullRights) || !setup.start()) {
    state.SkipWithError("server setup failed");
    return;
  }
  for (auto _ : state) {
    RawClient admin = RawClient::tcpFrom(setup.port(), "127.0.0.2");
    RawClient uadm = RawClient::tcpFrom(setup.port(), "127.0.1.1");
    if (login(admin, "main", "admin", "main secret") != "in" || login(uadm, "alpha", "uadm", "pw") != "in") {
      state.SkipWithError("the first logins failed");
      return;
    }
    long sent = 0;
    bool madeAdministrator = false;
    const auto start = Clock::now();
    // Each round sets the password, logs in with it and tries the privileged command. It ends
    // early when a guess succeeds or when one of the first two steps fails, so guesses_sent can be
    // small even though time was left.
    while (Clock::now() - start < seconds && !madeAdministrator) {
      ++sent;
      // sent is already raised here, so guesses count from 1 and the default right guess is the
      // 60th.
      const std::string guess = sent == rightGuess ? "main secret" : fmt::format("guess {}", sent);
      const std::string command = fmt::format(
          R"({{"add_user":{{"db_name":"alpha","username":"admin","password":"{}","capabilities":15}}}})", guess);
      if (!requestError(uadm, kAdmin, "alpha", command).empty()) break;
      // A new connection each round, from the same address as alpha's administrator; it closes at
      // the end of the round, while uadm's stays open throughout.
      RawClient guesser = RawClient::tcpFrom(setup.port(), "127.0.1.1");
      if (login(guesser, "alpha", "admin", guess) != "in") break;
      // An empty error means the flush was carried out, which is the sign that the guessed
      // password brought main's admin's rights.
      madeAdministrator = requestError(guesser, kFlushPrivileges, "alpha", "").empty();
    }
    state.counters["guesses_sent"] = static_cast<double>(sent);
    // Read from the server's log, not from the answers: the difference from guesses_sent is what
    // was refused unchecked or never reached the look-up.
    state.counters["guesses_checked"] =
        static_cast<double>(setup.logCount("rights look-up failure on DB 'main' (user 'admin'", false));
    state.counters["made_server_admin"] = madeAdministrator ? 1 : 0;
    state.counters["seconds"] = millisecondsSince(start) / 1000;
  }
}

void BM_RefusedQueriesNamingDatabases(benchmark::State& state) {
  constexpr int kDatabases = 17;
  constexpr int kConnections = 8;
  const int rounds = static_cast<int>(envOr("OSTREL_PROBE_ROUNDS", 5));
  const bool oneAddress = state.range(0) == 1;
  Server setup;
  bool ready = setup.ready && setup.addUser("main", "admin", "pw", kCapabilityFullRights) &&
               setup.addUser("main", "reader", "pw", kCapabilityRunGremlin);
  // The same user name gets a different password in each of these databases than in main, so the
  // readers' logins to main do not fit them.
  for (int d = 0; ready && d < kDatabases; ++d) {
    ready = setup.addUser(fmt::format("db{}", d), "reader", "another", kCapabilityRunGremlin);
  }
  if (!ready || !setup.start()) {
    state.SkipWithError("server setup failed");
    return;
  }
  for (auto _ : state) {
    RawClient admin = RawClient::tcpFrom(setup.port(), "127.0.0.2");
    if (login(admin, "main", "admin", "pw") != "in") {
      state.SkipWithError("the first login failed");
      return;
    }
    // All logins are done before the thread below starts. That keeps their derivations and CPU out
    // of the figures, and lets a failed login return without leaving a running std::thread behind,
    // which would end the process.
    std::vector<RawClient> readers;
    for (int c = 0; c < kConnections; ++c) {
      readers.push_back(RawClient::tcpFrom(setup.port(), fmt::format("127.0.2.{}", oneAddress ? 1 : c + 1)));
      if (login(readers.back(), "main", "reader", "pw") != "in") {
        state.SkipWithError("a reader's login failed");
        return;
      }
    }
    std::atomic<bool> querying{true};
    // Filled by the timing thread alone and read only after it is joined, so it needs no lock.
    std::vector<double> adminQueries;
    std::thread timed([&] {
      while (querying.load()) {
        const auto start = Clock::now();
        if (!requestError(admin, kQuery, "main", "g.V().count()").empty()) break;
        adminQueries.push_back(millisecondsSince(start));
        std::this_thread::sleep_for(20ms);
      }
    });
    std::atomic<long> refused{0};
    std::atomic<long> other{0};
    double firstRoundCpu = 0;
    const std::uint64_t derivationsBefore = userKeyDerivations();
    const double cpuBefore = processCpuMilliseconds();
    for (int round = 0; round < rounds; ++round) {
      // Each reader's connection belongs to one thread per round, and all are joined before the
      // next round begins. The first round's CPU can therefore be cut off cleanly from the later
      // ones.
      std::vector<std::thread> clients;
      for (RawClient& reader : readers) {
        clients.emplace_back([&] {
          for (int d = 0; d < kDatabases; ++d) {
            const std::string error = requestError(reader, kQuery, fmt::format("db{}", d), "g.V().count()");
            (error == "Unauthorized" ? refused : other)++;
          }
        });
      }
      for (std::thread& client : clients) client.join();
      if (round == 0) firstRoundCpu = processCpuMilliseconds() - cpuBefore;
    }
    const double cpu = processCpuMilliseconds() - cpuBefore;
    querying = false;
    timed.join();
    // With the defaults, 5 * 8 * 17 = 680 queries: 136 in the first round and 544 later. The CPU
    // they divide also includes the administrator's timed queries and the clients' own work.
    const double queries = static_cast<double>(rounds * kConnections * kDatabases);
    state.counters["refused"] = static_cast<double>(refused.load());
    state.counters["other_answers"] = static_cast<double>(other.load());
    state.counters["cpu_ms_per_refused_query"] = cpu / queries;
    state.counters["first_round_cpu_ms_per_query"] = firstRoundCpu / (kConnections * kDatabases);
    // With a single round there are no later queries, and the division would be by zero.
    if (rounds > 1) {
      state.counters["later_rounds_cpu_ms_per_query"] =
          (cpu - firstRoundCpu) / (queries - kConnections * kDatabases);
    }
    state.counters["derivations"] = static_cast<double>(userKeyDerivations() - derivationsBefore);
    state.counters["admin_query_p50_ms"] = percentile(adminQueries, 0.5);
    state.counters["admin_query_max_ms"] = percentile(adminQueries, 1.0);
  }
}

void BM_FreshAddressGuesses(benchmark::State& state) {
  const int guesses = static_cast<int>(envOr("OSTREL_PROBE_GUESSES", 3000));
  const int rightGuess = static_cast<int>(envOr("OSTREL_PROBE_RIGHT_GUESS", 1000));
  const int inFlight = static_cast<int>(envOr("OSTREL_PROBE_IN_FLIGHT", 100));
  Server setup;
  if (!setup.ready || !setup.addUser("main", "admin", "right password", kCapabilityFullRights) || !setup.start()) {
    state.SkipWithError("server setup failed");
    return;
  }
  for (auto _ : state) {
    RawClient first = RawClient::tcpFrom(setup.port(), "127.0.0.2");
    if (login(first, "", "admin", "right password") != "in") {
      state.SkipWithError("the first login failed");
      return;
    }
    std::atomic<int> next{0};
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::atomic<int> busy{0};
    std::atomic<bool> rightOneIn{false};
    const auto start = Clock::now();
    std::vector<std::thread> flood;
    for (int t = 0; t < inFlight; ++t) {
      flood.emplace_back([&] {
        // The shared counter hands each guess number to one thread. Every thread also draws one
        // number past the end before it stops, so next finishes above guesses and is not used as a
        // count.
        for (int n = next++; n < guesses; n = next++) {
          RawClient guesser = RawClient::tcpFrom(setup.port(), address(n));
          // n starts at 0, so guess 1,000 is n = 999. Each guess comes from a new address on a new
          // connection.
          const std::string answer =
              login(guesser, "", "admin", n + 1 == rightGuess ? "right password" : fmt::format("guess {}", n));
          if (answer == "in") {
            ++accepted;
            if (n + 1 == rightGuess) rightOneIn = true;
          } else {
            (answer == "busy" ? busy : refused)++;
          }
        }
      });
    }
    int own = 0;
    int ownIn = 0;
    std::vector<double> ownTimes;
    // Runs until the last guess is handed out, not answered; the join below waits for the rest.
    // The pause follows each login, so slow logins make for fewer attempts.
    while (next.load() < guesses) {
      RawClient client = RawClient::tcpFrom(setup.port(), "127.0.0.2");
      const auto started = Clock::now();
      ++own;
      if (login(client, "", "admin", "right password") == "in") {
        ++ownIn;
        ownTimes.push_back(millisecondsSince(started));
      }
      std::this_thread::sleep_for(200ms);
    }
    for (std::thread& thread : flood) thread.join();
    state.counters["guesses"] = guesses;
    state.counters["guesses_in"] = accepted.load();
    state.counters["right_guess_in"] = rightOneIn.load() ? 1 : 0;
    state.counters["guesses_busy"] = busy.load();
    // Taken after the join, so the time covers every answer and also the last pause of the loop
    // above.
    state.counters["guesses_per_s"] = guesses / (millisecondsSince(start) / 1000);
    state.counters["own_logins"] = own;
    state.counters["own_in"] = ownIn;
    state.counters["own_p50_ms"] = percentile(ownTimes, 0.5);
    state.counters["own_max_ms"] = percentile(ownTimes, 1.0);
  }
}

void BM_OtherUsersDuringAFlood(benchmark::State& state) {
  constexpr int kOthers = 10;
  const auto seconds = std::chrono::seconds(std::min<long>(envOr("OSTREL_PROBE_SECONDS", 20), 20));
  const int perSecond = static_cast<int>(envOr("OSTREL_PROBE_FLOOD_PER_SECOND", 60));
  Server setup;
  bool ready = setup.ready && setup.addUser("main", "stranger", "right password", kCapabilityFullRights);
  for (int u = 0; ready && u < kOthers; ++u) {
    ready = setup.addUser("main", fmt::format("user{}", u), "pw", kCapabilityRunGremlin);
  }
  if (!ready || !setup.start()) {
    state.SkipWithError("server setup failed");
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> flooding{true};
    std::atomic<int> sent{0};
    std::atomic<int> refused{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> flood;
    // Each sender sends one guess a second, from a new address each time.
    for (int t = 0; t < perSecond; ++t) {
      flood.emplace_back([&, t] {
        // Spreads the senders over the first second: of 60, number 30 starts after 500 ms. Later
        // times are fixed steps from this one, so a slow login does not shift the schedule, and a
        // sender that is late sends again at once.
        auto due = Clock::now() + std::chrono::milliseconds(1000 * t / perSecond);
        while (flooding.load()) {
          std::this_thread::sleep_until(due);
          due += 1s;
          const int n = sent++;
          RawClient guesser = RawClient::tcpFrom(setup.port(), address(n));
          const std::string answer = login(guesser, "", "stranger", fmt::format("guess {}", n));
          (answer == "busy" ? busy : refused)++;
        }
      });
    }
    // Lets the flood get under way first. The derivations are counted from after this wait, while
    // flood_sent and flood_busy cover the whole flood.
    std::this_thread::sleep_for(2s);
    const std::uint64_t derivationsBefore = userKeyDerivations();
    std::vector<double> times;
    int in = 0;
    const auto start = Clock::now();
    for (int u = 0; u < kOthers && Clock::now() - start < seconds; ++u) {
      RawClient client = RawClient::tcpFrom(setup.port(), fmt::format("127.0.3.{}", u + 1));
      const auto started = Clock::now();
      if (login(client, "", fmt::format("user{}", u), "pw") == "in") {
        ++in;
        times.push_back(millisecondsSince(started));
      }
      // Spreads the logins over the time: with 20 seconds, (20 - 2) s / 10 is a pause of 1,800 ms
      // after each. The loop's own check still ends it when slow logins use up the time.
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(seconds - 2s) / kOthers);
    }
    // Senders test the flag before they sleep, so each may still send one more guess before its
    // thread ends.
    flooding = false;
    for (std::thread& thread : flood) thread.join();
    state.counters["others_in"] = in;
    state.counters["others_of"] = kOthers;
    state.counters["others_p50_ms"] = percentile(times, 0.5);
    state.counters["others_max_ms"] = percentile(times, 1.0);
    state.counters["flood_sent"] = sent.load();
    state.counters["flood_busy"] = busy.load();
    // Each of the others' logins derived once; the rest were the flood's.
    state.counters["flood_derivations_meanwhile"] =
        static_cast<double>(userKeyDerivations() - derivationsBefore) - in;
  }
}

void BM_GuessesBetweenOwnLogins(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(std::min<long>(envOr("OSTREL_PROBE_SECONDS", 60), 60));
  Server setup;
  if (!setup.ready || !setup.addUser("main", "admin", "right password", kCapabilityFullRights) ||
      !setup.addUser("main", "reader", "pw", kCapabilityRunGremlin) || !setup.start()) {
    state.SkipWithError("server setup failed");
    return;
  }
  for (auto _ : state) {
    long guesses = 0;
    long ownIn = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < seconds) {
      // One connection carries both the wrong guess and the guesser's own login, so own_logins_in
      // also depends on the connection staying usable after a refusal.
      RawClient client = RawClient::tcpFrom(setup.port(), "127.0.4.1");
      ++guesses;
      (void)login(client, "", "admin", fmt::format("guess {}", guesses));
      if (login(client, "", "reader", "pw") == "in") ++ownIn;
    }
    const double minutes = millisecondsSince(start) / 60'000;
    state.counters["guesses_sent"] = static_cast<double>(guesses);
    state.counters["own_logins_in"] = static_cast<double>(ownIn);
    state.counters["guesses_checked_per_min"] =
        static_cast<double>(setup.logCount("OSTR auth failure (user 'admin'", false)) / minutes;
  }
}

void BM_NeighbourBesideAGuesser(benchmark::State& state) {
  constexpr int kLogins = 12;
  Server setup(false);  // the loopback network as one client address
  if (!setup.ready || !setup.addUser("main", "admin", "right password", kCapabilityFullRights) ||
      !setup.addUser("main", "bob", "bob's", kCapabilityRunGremlin) ||
      !setup.addUser("main", "carol", "carol's", kCapabilityRunGremlin) || !setup.start()) {
    state.SkipWithError("server setup failed");
    return;
  }
  for (auto _ : state) {
    // This makes bob the user who has logged in before; carol has no login until the guessers are
    // at work.
    RawClient before = RawClient::tcpFrom(setup.port(), "127.0.0.2");
    if (login(before, "", "bob", "bob's") != "in") {
      state.SkipWithError("bob's first login failed");
      return;
    }
    std::atomic<bool> guessing{true};
    std::atomic<int> guesses{0};
    std::vector<std::thread> guessers;
    for (int t = 0; t < 4; ++t) {
      guessers.emplace_back([&] {
        // Each of the four threads waits for its answer before guessing again, which keeps at most
        // four guesses in flight. The connection is reused as long as the answer is
        // "Unauthorized"; anything else, such as busy, makes the thread connect anew.
        std::optional<RawClient> guesser;
        while (guessing.load()) {
          if (!guesser) guesser.emplace(RawClient::tcpFrom(setup.port(), "127.0.5.1"));
          if (login(*guesser, "", "admin", fmt::format("guess {}", guesses++)) != "Unauthorized") guesser.reset();
        }
      });
    }
    std::this_thread::sleep_for(1s);
    struct Neighbour {
      std::string_view user;
      std::string_view password;
      int inWithin3s = 0;
      std::vector<double> times{};
    };
    Neighbour neighbours[] = {{"bob", "bob's"}, {"carol", "carol's"}};
    for (int i = 0; i < kLogins; ++i) {
      // Set before the two logins, so rounds start two seconds apart whatever the logins take. If
      // they take longer, the next round starts at once.
      const auto due = Clock::now() + 2s;
      for (Neighbour& neighbour : neighbours) {
        RawClient client = RawClient::tcpFrom(setup.port(), "127.0.5.2");
        const auto started = Clock::now();
        const bool in = login(client, "", neighbour.user, neighbour.password) == "in";
        const double ms = millisecondsSince(started);
        if (in) neighbour.times.push_back(ms);
        // A login that gets in after more than 3 seconds is missing here but still shows in the
        // user's _max_ms.
        if (in && ms <= 3000) ++neighbour.inWithin3s;
      }
      std::this_thread::sleep_until(due);
    }
    guessing = false;
    for (std::thread& thread : guessers) thread.join();
    for (const Neighbour& neighbour : neighbours) {
      state.counters[fmt::format("{}_in_3s", neighbour.user)] = neighbour.inWithin3s;
      state.counters[fmt::format("{}_max_ms", neighbour.user)] = percentile(neighbour.times, 1.0);
    }
    state.counters["logins_each"] = kLogins;
    state.counters["guesses"] = guesses.load();
  }
}

// The probes set their own length and report through counters, so one iteration is enough. Real
// time is used because the benchmark's thread mostly waits for answers from other threads.
BENCHMARK(BM_RightsLookUpGuesses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefusedQueriesNamingDatabases)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FreshAddressGuesses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OtherUsersDuringAFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GuessesBetweenOwnLogins)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NeighbourBesideAGuesser)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
