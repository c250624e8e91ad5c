/*
 * Decides what a connection may do and runs one request for it. dispatchRequest brings the
 * session's login up to date, then passes the bytes to the line, OSTR or WebSocket path. A hello
 * goes through checkLogin, which asks LoginThrottle, then the remembered passwords, then the
 * store; a success lands in the ConnectionSession, which rightsOn and its callers read. A check
 * that beginCheck lets through has to be closed with ended, failed or succeeded, or its pair of
 * address and account may stay shut. Where a derivation has to wait, flags in the RequestContext
 * say so.
 */
#include "engine/server/request_dispatch.h"

#include <string.h>

#include <algorithm>
#include <functional>
#include <new>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/documents/document_executor.h"
#include "engine/documents/document_reply.h"
#include "engine/host/admin_command.h"
#include "engine/host/admin_executor.h"
#include "engine/server/frame_sinks.h"
#include "engine/server/gremlin_websocket.h"
#include "engine/server/ostr_frame.h"
#include "engine/server/websocket_gate.h"
#include "engine/storage/database_name.h"
#include "engine/storage/status_reply.h"
#include "engine/storage/user_capabilities.h"
#include "engine/storage/users.h"

namespace ostrel {

void appendErrorLine(std::string& out, std::string_view message) {
  out += formatErrorMessage(message);
  out += '\n';
}

bool holdsDatabase(Registry& registry, std::string_view name) { return registry.holdsDatabase(name); }

// The zero byte keeps database and user apart: "ab" with "c" and "a" with "bc" give different
// keys. The same user name on two databases is two accounts to the throttle.
std::string loginAccount(std::string_view database, std::string_view user) {
  std::string account;
  account.reserve(database.size() + 1 + user.size());
  account.append(database).push_back('\0');
  account.append(user);
  return account;
}

namespace {

// An address key is 4, 8 or 16 bytes (clientAddressKey), a socket's empty:
// its length first keeps the pair unambiguous.
std::string pairKey(std::string_view address, std::string_view account) {
  std::string key;
  key.reserve(1 + address.size() + account.size());
  key.push_back(static_cast<char>(address.size()));
  key.append(address).append(account);
  return key;
}

// Undoes pairKey: for a 4-byte address key[0] is 4 and the address is bytes 1 to 4. The key must
// not be empty, which pairKey ensures with its length byte.
std::string_view pairAddress(std::string_view key) {
  return key.substr(1, static_cast<unsigned char>(key[0]));
}

}  // namespace

// Takes one failure off for each full accountDecay_ since `since` and stores the result, so
// callers must hold the mutex. `since` moves by whole steps only, which keeps the remainder: with
// a decay of 10 minutes, 5 failures and 25 minutes gone, 3 remain and `since` moves 20 minutes. A
// decay of zero or less switches this off.
std::uint32_t LoginThrottle::decayed(Account& account, Clock::time_point now) const {
  if (account.failures == 0 || accountDecay_.count() <= 0 || now <= account.since) return account.failures;
  const auto steps = static_cast<std::uint64_t>((now - account.since) / accountDecay_);
  if (steps >= account.failures) {
    account.failures = 0;
    account.since = now;
  } else {
    account.failures -= static_cast<std::uint32_t>(steps);
    account.since += steps * accountDecay_;
  }
  return account.failures;
}

// The time at which the count reaches zero, used as the key in byClear_. A partial decay does not
// shift it, since failures drop by the same steps that `since` gains, so gate can decay an account
// without refiling it.
LoginThrottle::Clock::time_point LoginThrottle::clearAt(const Account& account) const {
  if (accountDecay_.count() <= 0) return account.since;
  return account.since + account.failures * accountDecay_;
}

// Says whether the address is among those that lately logged in to the account, as succeeded keeps
// them. It takes no lock; gate calls it with the mutex held.
bool LoginThrottle::trusted(const std::string& account, std::string_view address) const {
  auto found = places_.find(account);
  if (found == places_.end()) return false;
  const auto& addresses = found->second.addresses;
  return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

// Two limits in turn: the account's count over all addresses, then the delay of this address with
// this account. An address listed for an earlier login to the account skips the first, so failures
// from elsewhere do not lock its user out, but it still meets the second.
LoginGate LoginThrottle::gate(std::string_view address, std::string_view account, bool begin) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  const std::string accountName(account);
  Account* counted = nullptr;
  if (auto found = accounts_.find(accountName); found != accounts_.end()) {
    counted = &found->second;
  } else if (accounts_.size() >= capacity_) {
    counted = &overflowAccount_;
  }
  if (counted != nullptr && decayed(*counted, now) >= accountLimit_ && !trusted(accountName, address)) {
    return LoginGate::accountBound;
  }
  auto found = entries_.find(pairKey(address, account));
  // A pair without an entry has no failure on record and passes, unless a failure that found no
  // room has started the shared delay.
  if (found == entries_.end()) return now >= overflowNotBefore_ ? LoginGate::open : LoginGate::addressWaits;
  Entry& entry = found->second;
  if (now < entry.notBefore || entry.checking) return LoginGate::addressWaits;
  // Holds back further checks of this pair until the running one reports, so parallel checks
  // cannot all use the moment the delay ends. A refusal sets nothing, so only an open answer needs
  // closing.
  if (begin) entry.checking = true;
  return LoginGate::open;
}

LoginGate LoginThrottle::gate(std::string_view address, std::string_view account) {
  return gate(address, account, false);
}

LoginGate LoginThrottle::beginCheck(std::string_view address, std::string_view account) {
  return gate(address, account, true);
}

// pairsPerAddress_ counts an address's entries over all accounts, and forgetPair drops it at zero,
// so presence alone answers.
bool LoginThrottle::hasFailed(std::string_view address) {
  std::lock_guard lock(mutex_);
  return pairsPerAddress_.contains(std::string(address));
}

// Closes a check that gave no verdict: the mark goes, the failures and the delay stay as they
// were.
void LoginThrottle::ended(std::string_view address, std::string_view account) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(pairKey(address, account));
  if (found != entries_.end()) found->second.checking = false;
}

// The delay doubles with each failure up to maxDelay_: with a first delay of 1 second it is 1, 2,
// 4 and 8 seconds after failures one to four, as far as the maximum allows. The count stops at 32,
// so it cannot wrap.
void LoginThrottle::note(std::uint32_t& failures, Clock::time_point& notBefore, Clock::time_point now) const {
  failures = std::min<std::uint32_t>(failures + 1, 32);
  auto delay = firstDelay_;
  for (std::uint32_t i = 1; i < failures && delay < maxDelay_; ++i) delay *= 2;
  notBefore = now + std::min(delay, maxDelay_);
}

// Removes a pair from all three indexes, which have to agree. The address count is settled first
// because it reads the address from the entry's key, and the entry must be filed in byTime_, as
// erasing an end iterator is undefined. The iterator passed in is invalid afterwards.
void LoginThrottle::forgetPair(std::unordered_map<std::string, Entry>::iterator found) {
  auto perAddress = pairsPerAddress_.find(std::string(pairAddress(found->first)));
  if (perAddress != pairsPerAddress_.end() && --perAddress->second == 0) pairsPerAddress_.erase(perAddress);
  byTime_.erase(found->second.byTime);
  entries_.erase(found);
}

// Counts one failure for the account over all addresses. Called with the mutex held; each account
// in accounts_ has one entry in byClear_, taken out before its time changes and filed again at the
// end.
void LoginThrottle::countAccountFailure(const std::string& name, Clock::time_point now) {
  auto found = accounts_.find(name);
  if (found == accounts_.end()) {
    if (accounts_.size() >= capacity_) {
      // Only an account whose count fell to nothing gives up its place.
      if (byClear_.empty() || byClear_.begin()->first > now) {
        if (decayed(overflowAccount_, now) == 0) overflowAccount_.since = now;
        overflowAccount_.failures = std::min<std::uint32_t>(overflowAccount_.failures + 1, UINT32_MAX - 1);
        return;
      }
      // The name is read from the byClear_ entry, so that entry has to go second.
      accounts_.erase(byClear_.begin()->second);
      byClear_.erase(byClear_.begin());
    }
    found = accounts_.emplace(name, Account{0, now, {}}).first;
  } else {
    byClear_.erase(found->second.byClear);
  }
  Account& account = found->second;
  // The decay clock restarts only from zero; otherwise new failures would throw away the time
  // already served towards the next step.
  if (decayed(account, now) == 0) account.since = now;
  // Stopping one below the maximum keeps the next increment from wrapping to zero and lifting the
  // bound.
  account.failures = std::min<std::uint32_t>(account.failures + 1, UINT32_MAX - 1);
  account.byClear = byClear_.emplace(clearAt(account), name);
}

void LoginThrottle::failed(std::string_view address, std::string_view account, Clock::time_point answered) {
  // The wait runs from `answered` when that lies ahead, so it is not partly spent before that
  // time; the account's decay below runs on the real clock.
  const auto now = std::max(Clock::now(), answered);
  std::lock_guard lock(mutex_);
  countAccountFailure(std::string(account), Clock::now());
  std::string key = pairKey(address, account);
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    if (entries_.size() >= capacity_) {
      // Only a pair whose delay has ended gives up its place.
      if (byTime_.empty() || byTime_.begin()->first > now) {
        // No entry's delay has ended, so none may lose its place; the shared delay then holds back
        // all pairs without an entry.
        note(overflowFailures_, overflowNotBefore_, now);
        return;
      }
      forgetPair(entries_.find(byTime_.begin()->second));
    }
    found = entries_.emplace(key, Entry{}).first;
    found->second.byTime = byTime_.end();
    ++pairsPerAddress_[std::string(address)];
  } else {
    // byTime_ is ordered by notBefore, so the entry leaves it before the time changes and returns
    // under the new one below.
    byTime_.erase(found->second.byTime);
  }
  Entry& entry = found->second;
  entry.checking = false;
  note(entry.failures, entry.notBefore, now);
  entry.byTime = byTime_.emplace(entry.notBefore, std::move(key));
}

// Clears the pair's failures and puts the address among the account's known places. The account's
// own count is left alone: it does not bind this address while it stays listed, and for others it
// only falls with time.
void LoginThrottle::succeeded(std::string_view address, std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto found = entries_.find(pairKey(address, account)); found != entries_.end()) forgetPair(found);
  // Only a success adds a place, so no client without a password can fill this.
  std::string name(account);
  auto found = places_.find(name);
  if (found == places_.end()) {
    if (places_.size() >= capacity_) {
      // placesByAge_ runs from the account whose last login is oldest to the latest, so the front
      // one makes room. Its name is read from the list and must be erased from places_ before the
      // pop.
      places_.erase(placesByAge_.front());
      placesByAge_.pop_front();
    }
    placesByAge_.push_back(name);
    found = places_.emplace(std::move(name), Places{{}, std::prev(placesByAge_.end())}).first;
  } else {
    // splice moves the node to the end without invalidating the iterator stored in `age`.
    placesByAge_.splice(placesByAge_.end(), placesByAge_, found->second.age);
  }
  auto& addresses = found->second.addresses;
  // Taking the address out before adding it at the end avoids duplicates and orders the list by
  // last login, so the erase below drops the one unused longest.
  std::erase(addresses, address);
  if (addresses.size() >= kPlacesPerAccount) addresses.erase(addresses.begin());
  addresses.emplace_back(address);
}

std::size_t LoginThrottle::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint32_t LoginThrottle::accountFailures(std::string_view account) {
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(std::string(account));
  return found == accounts_.end() ? 0 : decayed(found->second, Clock::now());
}

// Closes a window and opens the next at `now`, with one line for all that was held back. Both
// callers hold the mutex.
void FailedLoginLog::sayLeftOut(Clock::time_point now) {
  if (leftOut_ != 0) {
    logEveryWarning("dispatch", fmt::format("{} further failed logins were not logged (at most {} lines a second)",
                                            leftOut_, kLinesPerSecond));
    leftOut_ = 0;
  }
  windowStart_ = now;
  linesInWindow_ = 0;
}

// At most kLinesPerSecond lines go out per window, and a window ends with the first call that
// comes a second or more after its start. Were the limit 10, 13 failures in one window would give
// ten lines, then one line counting the other 3.
void FailedLoginLog::note(std::string_view failure, std::string_view user, std::string_view address,
                          std::string_view detail, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (now - windowStart_ >= std::chrono::seconds(1)) sayLeftOut(now);
  if (linesInWindow_ >= kLinesPerSecond) {
    ++leftOut_;
    return;
  }
  ++linesInWindow_;
  logEveryWarning("dispatch", fmt::format("{} (user '{}' from {}{}{})", failure, user, address,
                                          detail.empty() ? "" : ", ", detail));
}

void FailedLoginLog::flush(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (leftOut_ != 0 && now - windowStart_ >= std::chrono::seconds(1)) sayLeftOut(now);
}

void noteFailedLogin(const RequestContext& context, std::string_view failure, std::string_view user,
                     std::string_view detail) {
  context.loginFailed = true;
  const std::string_view address = context.clientText.empty() ? std::string_view("a local socket") : context.clientText;
  if (context.failedLogins != nullptr) {
    context.failedLogins->note(failure, user, address, detail);
  } else {
    logWarning("dispatch", "{} (user '{}' from {}{}{})", failure, user, address, detail.empty() ? "" : ", ", detail);
  }
}

namespace {

// Why the throttle refused a check, as the failed-login line says it.
std::string_view uncheckedReason(LoginGate gate) {
  return gate == LoginGate::accountBound
             ? "refused unchecked: too many failed logins for this user, and its address never logged in as it"
             : "refused unchecked: too many failed logins for this user from its address";
}

}  // namespace

// Tests a password and, on success, makes it the session's login. The error result is kept for a
// check that could not be carried out; a wrong password is an outcome, refused. From the open gate
// on, each return closes the check: refused through failed, accepted through succeeded, and a
// store error or a put-off derivation through ended.
Result<LoginCheck> checkLogin(const RequestContext& context, StorageBackend& store, std::string_view user,
                              std::string_view password, std::string_view database, std::string_view failure) {
  using Outcome = LoginCheck::Outcome;
  LoginThrottle* throttle = context.loginThrottle;
  const std::string account = loginAccount(database, user);
  auto defer = [&] {
    context.loginDeferred = true;
    context.deferredAccount = account;
    return LoginCheck{Outcome::deferred};
  };
  if (throttle != nullptr) {
    const LoginGate gate = throttle->beginCheck(context.clientAddress, account);
    // An account at its bound is refused where a derivation would run, as
    // a password known to differ is (below): whether the queue takes it or
    // turns it away busy tells nothing of the account.
    if (gate == LoginGate::accountBound && context.knownPasswordsOnly) return defer();
    // A shut gate is logged but not counted again: calling failed here would lengthen the wait
    // with each try made during it.
    if (gate != LoginGate::open) {
      noteFailedLogin(context, failure, user, uncheckedReason(gate));
      return LoginCheck{};
    }
  }
  auto refused = [&] {
    // Logged before the address is made to wait, so it comes before the
    // refusals that follow.
    noteFailedLogin(context, failure, user);
    if (throttle != nullptr) throttle->failed(context.clientAddress, account, context.refusalAnsweredAt);
    return LoginCheck{};
  };
  auto accepted = [&](std::uint32_t capabilities, std::string record, std::uint64_t generation) {
    if (throttle != nullptr) throttle->succeeded(context.clientAddress, account);
    recordLogin(context.session, user, password, database, capabilities, std::move(record), generation);
    return LoginCheck{Outcome::accepted, capabilities};
  };
  // Read before the record: a change during the check is met at the next request.
  const std::uint64_t generation = userRecordsGeneration();
  if (context.knownPasswords != nullptr) {
    KnownPasswordCheck known = context.knownPasswords->check(store, database, user, password);
    if (known.verdict == PasswordVerdict::matches) {
      return accepted(known.capabilities, std::move(known.record), generation);
    }
    // A password known to differ is refused where a derivation would run,
    // not on the first pass: it meets the login workers' queue as every
    // password that is not let in at once does, so whether the queue takes
    // it or turns it away busy tells nothing of the user.
    if (known.verdict == PasswordVerdict::differs && !context.knownPasswordsOnly) return refused();
  }
  if (context.knownPasswordsOnly) {
    // Released first: a pair left marked would meet addressWaits when the same login is checked
    // again with derivation allowed.
    if (throttle != nullptr) throttle->ended(context.clientAddress, account);
    return defer();
  }
  std::string record;
  // Two layers: no outer value means that the store failed, which is not counted against the user;
  // an empty inner one means that the login was wrong.
  auto capabilities = store.authenticateUser(user, password, &record);
  if (!capabilities) {
    if (throttle != nullptr) throttle->ended(context.clientAddress, account);
    return fail(capabilities.error());
  }
  if (!*capabilities) return refused();
  if (context.knownPasswords != nullptr) context.knownPasswords->remember(database, user, password, record);
  return accepted(**capabilities, std::move(record), generation);
}

// An OSTR hello is told by its magic and the type byte at offset 5, so a request of 5 bytes or
// fewer is none. A line request is never a login.
bool isLoginRequest(RequestProtocol protocol, std::string_view request) noexcept {
  constexpr std::size_t kTypeOffset = 5;  // after the magic and the version
  auto ostrHello = [&] {
    return request.size() > kTypeOffset && request.starts_with(kOstrMagic) &&
           static_cast<std::uint8_t>(request[kTypeOffset]) == static_cast<std::uint8_t>(OstrMessageType::saslPlainHello);
  };
  switch (protocol) {
    case RequestProtocol::ostr:
      return ostrHello();
    case RequestProtocol::webSocket:
      // An OSTR frame inside a message is a login only as a hello, whatever
      // bytes its body carries.
      return request.starts_with(kOstrMagic) ? ostrHello() : isAuthenticationRequest(request);
    case RequestProtocol::line:
      return false;
  }
  return false;
}

// explicit_bzero is not optimised away, as a plain memset on memory about to be freed may be, so
// the bytes are really overwritten.
SessionLogin::~SessionLogin() { ::explicit_bzero(password.data(), password.size()); }

// Makes the session that of this user. A login already there is replaced, which wipes its
// password, and rights looked up under it are dropped, as they were another login's.
void recordLogin(ConnectionSession& session, std::string_view user, std::string_view password,
                 std::string_view database, std::uint32_t capabilities, std::string record,
                 std::uint64_t usersGeneration) {
  session.capabilities = capabilities;
  session.authState = AuthState::authenticated;
  session.login = std::make_unique<SessionLogin>(user, password, database);
  session.login->record = std::move(record);
  session.usersGeneration = usersGeneration != 0 ? usersGeneration : userRecordsGeneration();
  session.rightsElsewhere.clear();
}

void endLogin(const RequestContext& context) {
  ConnectionSession& session = context.session;
  session.login.reset();
  session.rightsElsewhere.clear();
  if (openAccess(context)) {
    session.capabilities = kCapabilityFullRights;
    session.authState = AuthState::authenticated;
    return;
  }
  session.capabilities = 0;
  // Only an authenticated state goes back to fresh; another one is left as it is.
  if (session.authState == AuthState::authenticated) session.authState = AuthState::fresh;
}

// Keeps a long-lived login in step with its user record. The cost grows only as needed: an
// unchanged generation ends it at once, an unchanged record after one read, and only a changed
// record has the kept password checked again. A database, record or password that fails ends the
// login.
void refreshLogin(const RequestContext& context) {
  ConnectionSession& session = context.session;
  if (!session.login) return;
  const std::uint64_t generation = userRecordsGeneration();
  if (generation == session.usersGeneration) return;
  session.usersGeneration = generation;
  SessionLogin& login = *session.login;
  auto end = [&](std::string_view why) {
    // Logged first: `login` refers to the object that the reset below destroys.
    logWarning("dispatch", "the login of user '{}' on database '{}' ended: {}", login.user, login.database, why);
    session.capabilities = 0;
    session.authState = AuthState::fresh;
    session.login.reset();
  };
  if (!holdsDatabase(context.registry, login.database)) return end("the database is gone");
  auto store = context.registry.serviceForRequest(context.registry.databasePath(login.database));
  if (!store) return end(errorName(store.error()));
  auto current = (*store)->readUserRecord(login.user);
  if (!current) return end(errorName(current.error()));
  if (!*current) return end("the user was deleted");
  if (**current == login.record) return;
  std::string record;
  auto capabilities = (*store)->authenticateUser(login.user, login.password, &record);
  if (!capabilities) return end(errorName(capabilities.error()));
  if (!*capabilities) return end("its password was changed");
  if (**capabilities != session.capabilities) {
    logInfo("dispatch", "user '{}' now has rights 0x{:x} on database '{}'", login.user, **capabilities,
            login.database);
  }
  session.capabilities = **capabilities;
  login.record = std::move(record);
}

bool databaseHasUsers(Registry& registry, std::string_view database) {
  if (!holdsDatabase(registry, database)) return false;
  auto store = registry.serviceForRequest(registry.databasePath(database));
  return !store || (*store)->hasUsers();  // one that cannot be read is taken to have users
}

// Both must hold: the server does not demand a login, and the served database has no user.
bool openAccess(const RequestContext& context) {
  return !context.authRequired.load() && !databaseHasUsers(context.registry, context.defaultDatabase);
}

// Withdraws rights that were given without a login once open access has ended, for instance after
// the first user was added to the served database. Sessions with a login are refreshLogin's
// concern.
void settleOpenAccess(const RequestContext& context) {
  ConnectionSession& session = context.session;
  if (session.login || session.authState != AuthState::authenticated) return;
  if (openAccess(context)) return;
  session.capabilities = 0;
  session.authState = AuthState::fresh;
}

namespace {

// The rights of the connection's login on `database`, another database
// that has users, checked as a login there would be (checkLogin): under the
// throttle for the account, a password remembered from a login there
// first, a derivation only where `mayDerive`. Kept in the session (a
// refusal of the throttle too) unless the check failed (its error in
// `failure`) or was deferred.
std::uint32_t checkRightsElsewhere(const RequestContext& context, std::string_view database, bool mayDerive,
                                   Error* failure = nullptr) {
  ConnectionSession& session = context.session;
  SessionLogin& login = *session.login;
  // Read before the record, so a change made during the check leaves the kept entry behind the
  // current generation and keptRightsElsewhere compares the record again.
  const std::uint64_t generation = userRecordsGeneration();
  const std::string refusal = fmt::format("rights look-up failure on DB '{}'", database);
  auto store = context.registry.serviceForRequest(context.registry.databasePath(database));
  if (!store) return 0;
  auto stored = (*store)->readUserRecord(login.user);
  if (!stored) return 0;
  // One entry per database, overwritten by a later check. The record goes with the rights, since
  // they hold only while it stays the same.
  auto keep = [&](std::string record, std::uint32_t rights) {
    auto kept = std::find_if(session.rightsElsewhere.begin(), session.rightsElsewhere.end(),
                             [&](const RightsElsewhere& entry) { return entry.database == database; });
    if (kept == session.rightsElsewhere.end()) {
      session.rightsElsewhere.push_back(RightsElsewhere{std::string(database), std::move(record), rights, generation});
    } else {
      *kept = RightsElsewhere{std::string(database), std::move(record), rights, generation};
    }
    return rights;
  };
  LoginThrottle* throttle = context.loginThrottle;
  const std::string account = loginAccount(database, login.user);
  if (throttle != nullptr) {
    if (const LoginGate gate = throttle->beginCheck(context.clientAddress, account); gate != LoginGate::open) {
      // Kept too: the connection asks no second time (a new login asks again).
      noteFailedLogin(context, refusal, login.user, uncheckedReason(gate));
      // A missing record is kept as empty text; keptRightsElsewhere turns one into the same, so
      // zero rights last until a record appears or changes.
      return keep(stored->value_or(std::string()), 0);
    }
  }
  auto refused = [&](std::string record, std::string_view detail = {}) {
    noteFailedLogin(context, refusal, login.user, detail);
    if (throttle != nullptr) throttle->failed(context.clientAddress, account, context.refusalAnsweredAt);
    return keep(std::move(record), 0);
  };
  auto accepted = [&](std::string record, std::uint32_t rights) {
    if (throttle != nullptr) throttle->succeeded(context.clientAddress, account);
    return keep(std::move(record), rights);
  };
  // No record there: nothing to check the password against, nor to derive.
  if (!*stored) return refused(std::string(), "no such user");
  if (context.knownPasswords != nullptr) {
    KnownPasswordCheck known = context.knownPasswords->check(**store, database, login.user, login.password);
    if (known.verdict == PasswordVerdict::matches) return accepted(std::move(known.record), known.capabilities);
    if (known.verdict == PasswordVerdict::differs) return refused(std::move(**stored));
  }
  if (!mayDerive) {
    // As in checkLogin, the pair is released before the check is put off. Nothing is kept, so the
    // zero returned stands for this call only.
    if (throttle != nullptr) throttle->ended(context.clientAddress, account);
    context.rightsDeferred = std::string(database);
    context.deferredAccount = account;
    return 0;
  }
  std::string record;
  auto word = (*store)->authenticateUser(login.user, login.password, &record);
  if (!word) {
    if (throttle != nullptr) throttle->ended(context.clientAddress, account);
    if (failure != nullptr) *failure = word.error();
    return 0;
  }
  if (!*word) return refused(std::move(**stored));
  if (context.knownPasswords != nullptr) context.knownPasswords->remember(database, login.user, login.password, record);
  return accepted(std::move(record), **word);
}

// The kept rights on `database`, while the user's record there is the one
// they were checked against; none when they must be checked (again).
std::optional<std::uint32_t> keptRightsElsewhere(const RequestContext& context, std::string_view database) {
  ConnectionSession& session = context.session;
  auto kept = std::find_if(session.rightsElsewhere.begin(), session.rightsElsewhere.end(),
                           [&](const RightsElsewhere& entry) { return entry.database == database; });
  if (kept == session.rightsElsewhere.end()) return std::nullopt;
  const std::uint64_t generation = userRecordsGeneration();
  // Equal generations mean that no user record changed since the check, so the store need not be
  // asked.
  if (kept->generation == generation) return kept->rights;
  // A user record changed somewhere: this one only matters if it is the one.
  auto store = context.registry.serviceForRequest(context.registry.databasePath(database));
  if (!store) return std::nullopt;
  auto stored = (*store)->readUserRecord(session.login->user);
  if (!stored) return std::nullopt;
  if (stored->value_or(std::string()) != kept->record) {
    session.rightsElsewhere.erase(kept);
    return std::nullopt;
  }
  // The change was another user's or database's; moving the generation up makes the next call
  // quick again.
  kept->generation = generation;
  return kept->rights;
}

}  // namespace

// Rights come from the first case that fits: no login, the login's own database, a database that
// is not there, one without users, and last one with its own users, where the login's password has
// to be good too. Zero can also mean that the check was put off, which context.rightsDeferred
// tells.
std::uint32_t rightsOn(const RequestContext& context, std::string_view database) {
  ConnectionSession& session = context.session;
  if (!session.login) {
    // Let in without a login: nothing on a database that has users.
    return databaseHasUsers(context.registry, database) ? 0 : session.capabilities;
  }
  if (database == session.login->database) return session.capabilities;
  if (!holdsDatabase(context.registry, database)) return 0;
  if (!databaseHasUsers(context.registry, database)) {
    // Nobody's own: the server administrators manage it, with their rights
    // on the served database. A served database without users makes no
    // login a server administrator.
    if (database == context.defaultDatabase) return 0;
    // The inner call is for the served database, which the line above answers when it has no
    // users, so this does not recurse further.
    const std::uint32_t served = rightsOn(context, context.defaultDatabase);
    return mayAdminister(served) ? served : 0;
  }
  if (auto kept = keptRightsElsewhere(context, database)) return *kept;
  return checkRightsElsewhere(context, database, !context.deferRightsDerivation);
}

// Does the derivation that rightsOn may have put off and leaves the rights in the session, where
// rightsOn finds them. A refusal is a result too, kept as zero rights; an error comes only from a
// password check that the store could not carry out.
Result<void> lookUpRightsElsewhere(const RequestContext& context, std::string_view database) {
  ConnectionSession& session = context.session;
  refreshLogin(context);
  if (!session.login || database == session.login->database || !databaseHasUsers(context.registry, database)) {
    return {};
  }
  if (keptRightsElsewhere(context, database)) return {};
  Error failure = Error::None;
  (void)checkRightsElsewhere(context, database, true, &failure);
  if (failure != Error::None) return fail(failure);
  return {};
}

// Without a login, the right to administer counts only while open access still holds; with one,
// the rights on the served database decide, whatever database the login was made on.
bool isServerAdministrator(const RequestContext& context) {
  const ConnectionSession& session = context.session;
  if (session.authState != AuthState::authenticated) return false;
  if (!session.login) return mayAdminister(session.capabilities) && openAccess(context);
  return mayAdminister(rightsOn(context, context.defaultDatabase));
}

bool mayAdministerOn(const RequestContext& context, std::string_view database) {
  if (databaseHasUsers(context.registry, database)) return mayAdminister(rightsOn(context, database));
  return isServerAdministrator(context);
}

bool mayRunAdminCommand(const RequestContext& context, std::string_view database, std::string_view command) {
  auto parsed = parseAdminCommand(command);
  // A command is checked on the database it acts on, whatever database the
  // request came through; a listing of the databases (and a request that
  // does not parse, which the executor answers as such) on that one.
  if (parsed && parsed->hasDatabaseName()) return mayAdministerOn(context, parsed->dbName);
  return mayAdministerOn(context, database);
}

namespace {

// The rights the connection is known to hold on `database` without a
// password checked anywhere: those of its login's database, those kept
// from an earlier check on another (each a login there, under its limits),
// or none. Naming databases in a listing or choosing a file's room must
// never test the login's password against another database's users.
std::uint32_t knownRightsOn(const RequestContext& context, std::string_view database) {
  const ConnectionSession& session = context.session;
  if (!session.login) return databaseHasUsers(context.registry, database) ? 0 : session.capabilities;
  if (database == session.login->database) return session.capabilities;
  if (!holdsDatabase(context.registry, database)) return 0;
  if (!databaseHasUsers(context.registry, database)) {
    if (database == context.defaultDatabase) return 0;
    const std::uint32_t served = knownRightsOn(context, context.defaultDatabase);
    return mayAdminister(served) ? served : 0;
  }
  return keptRightsElsewhere(context, database).value_or(0);
}

// Like isServerAdministrator but with knownRightsOn in place of rightsOn, so it checks no password
// and may say no to a connection whose rights were not looked up yet.
bool isKnownServerAdministrator(const RequestContext& context) {
  const ConnectionSession& session = context.session;
  if (session.authState != AuthState::authenticated) return false;
  if (!session.login) return mayAdminister(session.capabilities) && openAccess(context);
  return mayAdminister(knownRightsOn(context, context.defaultDatabase));
}

}  // namespace

Result<void> runAdminRequest(const RequestContext& context, std::string_view command, const AdminReplyChannel& reply) {
  auto parsed = parseAdminCommand(command);  // one that does not parse is answered so by the executor
  AdminFileScope files = AdminFileScope::exchangeFolder;
  std::function<bool(std::string_view)> listed;
  // File and listing commands are narrowed, not refused, for a connection not known to be a server
  // administrator: they are handed on with the smaller file scope and a filter by known rights.
  if (parsed && (parsed->takesFile() || parsed->kind == AdminCommandKind::listDatabases) &&
      !isKnownServerAdministrator(context)) {
    files = AdminFileScope::databaseRoom;
    listed = [&context](std::string_view database) { return knownRightsOn(context, database) != 0; };
  }
  return executeAdminCommand(context.registry, command, reply, files, listed);
}

// `rights` is set whatever the answer, and serveQuery passes it on to the script check. An
// existing database refuses with Unauthorized, while a missing one that the caller may not create
// is DatabaseNotFound.
Error ostrQueryRefusal(const RequestContext& context, std::string_view database, std::uint32_t& rights) {
  rights = rightsOn(context, database);
  if (context.registry.findService(database) || holdsDatabase(context.registry, database)) {
    return mayRunGremlin(rights) ? Error::None : Error::Unauthorized;
  }
  // A query on a database that does not exist creates it.
  const bool mayCreate = checkDatabaseName(database) && mayRunGremlin(rights) && isServerAdministrator(context);
  return mayCreate ? Error::None : Error::DatabaseNotFound;
}

namespace {

bool authenticated(const ConnectionSession& session) {
  return session.authState == AuthState::authenticated && session.capabilities != 0;
}

DispatchOutcome fromWrite(Result<void> written) {
  return {written ? Error::None : written.error(), DispatchAction::none};
}

// Serves one line as a document command. Refusals and errors are written to the output like other
// replies, so the outcome carries no error for them.
DispatchOutcome dispatchLine(const RequestContext& context, std::string_view line, std::string& output) {
  auto unauthorized = [&] {
    logWarning("dispatch", "Unauthorized request attempt on line stream");
    std::string reply;
    formatDocumentError(reply, errorName(Error::Unauthorized), errorName(Error::Unauthorized));
    output += reply;
    return DispatchOutcome{};
  };
  if (!authenticated(context.session)) return unauthorized();
  DatabaseSelection& selection = context.session.selection;
  auto command = parseDocumentCommand(line);
  if (!command) {
    // Answered from this read: a second one of a line of up to 64 MiB
    // would cost its time and memory again.
    std::string reply;
    formatDocumentError(command.error(), reply);
    output += reply;
    return {};
  }
  // The database the command acts on: the one "use" names, else the
  // current one. "use" over the network opens a database, it never makes
  // one (that is add_database, with the administer bit).
  std::string_view target = selection.name().empty() ? context.defaultDatabase : std::string_view(selection.name());
  if (command->op == DocumentOp::use && command->database) {
    target = *command->database;
    if (checkDatabaseName(target) && !context.registry.findService(target)) {
      // Opened here, so that a database that cannot be opened (too many
      // open) is answered as such rather than as one without rights.
      Error refusal = Error::DatabaseNotFound;
      if (holdsDatabase(context.registry, target)) {
        auto store = context.registry.serviceForRequest(context.registry.databasePath(target));
        refusal = store ? Error::None : store.error();
      }
      if (refusal != Error::None) {
        std::string reply;
        formatDocumentError(refusal, reply);
        output += reply;
        return {};
      }
    }
  }
  // Checked on the database the command is about to act on, before it runs, so "use" cannot select
  // one without rights there.
  if (!mayRunGremlin(rightsOn(context, target))) return unauthorized();
  std::string reply;
  if (auto done = executeDocumentCommand(*command, selection, reply); !done) {
    // Drops what the command wrote before it failed, so the error is the whole reply.
    reply.clear();
    formatDocumentError(done.error(), reply);
  }
  output += reply;
  return {};
}

// 0x00 user 0x00 password.
bool splitPlainCredentials(std::string_view body, std::string_view& user, std::string_view& password) {
  // For 0x00 bob 0x00 pw the second zero is at index 4: the user is the 3 bytes from 1, the
  // password the rest from 5. Later zeros belong to the password, and both views point into the
  // body.
  if (body.empty() || body[0] != '\0') return false;
  std::size_t second = body.find('\0', 1);
  if (second == std::string_view::npos) return false;
  user = body.substr(1, second - 1);
  password = body.substr(second + 1);
  return true;
}

DispatchOutcome serveHello(const RequestContext& context, const OstrFrame& frame, std::string_view database,
                           FrameSink& sink) {
  const RequestId& id = frame.header.requestId;
  constexpr std::string_view kFailure = "OSTR auth failure";
  auto refuse = [&] { return fromWrite(writeErrorFrame(sink, id, Error::Unauthorized)); };
  // A hello ends the earlier login before anything is checked, so a failed one does not leave that
  // login's rights in force.
  endLogin(context);
  std::string_view user;
  std::string_view password;
  if (!splitPlainCredentials(frame.partTwo, user, password)) {
    noteFailedLogin(context, kFailure, "", "malformed credentials");
    return refuse();
  }
  if (auto named = checkDatabaseName(database); !named) return {named.error(), DispatchAction::none};
  // A hello is not yet trusted: it may test a password against a database
  // that exists, never make the server create one.
  if (!holdsDatabase(context.registry, database)) {
    noteFailedLogin(context, kFailure, user, "no such database");
    return refuse();
  }
  logInfo("dispatch", "Authenticating user '{}' against database '{}'", user, database);
  auto backend = context.registry.serviceForRequest(context.registry.databasePath(database));
  if (!backend) return {backend.error(), DispatchAction::none};
  auto checked = checkLogin(context, **backend, user, password, database, kFailure);
  if (!checked) return {checked.error(), DispatchAction::none};
  // No frame is written yet: the flags checkLogin set on the context tell that the hello is still
  // unanswered.
  if (checked->outcome == LoginCheck::Outcome::deferred) return {};
  if (checked->outcome == LoginCheck::Outcome::refused) return refuse();
  logInfo("dispatch", "OSTR SASL PLAIN auth success: user={}", user);
  if (auto written = writeEmptyValueFrame(sink, id); !written) return fromWrite(written);
  return fromWrite(writeEndFrame(sink, id));
}

// Answers a query with its results and then one closing frame, a bookmark or an end. A refusal or
// failure adds an error frame before that closing one and leaves the connection open; only an
// oversized script closes it.
DispatchOutcome serveQuery(const RequestContext& context, const OstrFrame& frame, std::string_view database,
                           FrameSink& sink) {
  const RequestId& id = frame.header.requestId;
  std::string_view script = frame.partTwo;
  if (script.size() > kOstrMaxScriptBytes) {
    logInfo("dispatch", "Payload too large: {}, dropping connection", script.size());
    auto written = writeErrorFrame(sink, id, Error::PayloadTooLarge);
    if (!written) return fromWrite(written);
    return {Error::None, DispatchAction::closeAfterWrite};
  }
  logInfo("dispatch", "OSTR request [db={}]: {}", database, script);
  ScriptBookmark bookmark;
  std::uint32_t rights = 0;
  const Error refusal = ostrQueryRefusal(context, database, rights);
  Result<void> ran = refusal == Error::None ? checkScriptCapabilities(script, rights) : Result<void>(fail(refusal));
  if (ran) {
    ResultSink results(sink, 0, 0, id);
    // Only a connection of external origin hands over a bookmark to fill; serving mcpHello clears
    // that mark.
    ran = context.runner(ScriptRequest{context.registry, database, script, results,
                                       context.session.originExternal ? &bookmark : nullptr,
                                       context.session.originExternal, context.cancel});
  }
  if (!ran) {
    logInfo("dispatch", "Gremlin execution error: {}", errorLogText(ran.error()));
    (void)writeErrorFrame(sink, id, ran.error());
  }
  if (bookmark.present) {
    const std::size_t length = std::min<std::size_t>(bookmark.length, kOstrMaxBookmarkBytes);
    logInfo("dispatch", "OSTR page pause \u2014 bookmark ({} bytes) available", length);
    (void)writeBookmarkFrame(sink, id,
                             std::string_view(reinterpret_cast<const char*>(bookmark.bytes.data()), length));
  } else {
    (void)writeEndFrame(sink, id);
  }
  return {};
}

// Checks that the bytes are one frame, then the rights its type needs, then acts. A malformed
// frame gives an error outcome and no reply frame.
DispatchOutcome dispatchOstr(const RequestContext& context, std::string_view bytes, std::string& output) {
  auto peeked = peekOstrFrame(bytes);
  Error malformed = Error::None;
  if (!peeked) {
    malformed = peeked.error() == Error::UnexpectedEndOfInput ? Error::MessageTooLarge : peeked.error();
  } else if (!*peeked || (*peeked)->header.frameLength() != bytes.size()) {
    malformed = Error::MessageTooLarge;
  }
  if (malformed != Error::None) {
    logWarning("dispatch", "OSTR parse failed: {}", errorName(malformed));
    return {malformed, DispatchAction::none};
  }
  const OstrFrame& frame = **peeked;
  const RequestId& id = frame.header.requestId;
  ConnectionFrameSink sink(output, false);
  std::string_view database = frame.partOne.empty() ? context.defaultDatabase : frame.partOne;
  const std::uint8_t type = frame.header.type;

  if (!isDefinedOstrMessageType(type) || isServerToClientOstrMessageType(type)) {
    logInfo("dispatch", "Unexpected inbound OSTR message type: 0x{:x}", type);
    (void)writeErrorFrame(sink, id, Error::UnknownMessageType);
    return {Error::None, DispatchAction::closeAfterWrite};
  }
  const auto message = static_cast<OstrMessageType>(type);
  // Ahead of the authentication test, since a hello is how a connection passes it.
  if (message == OstrMessageType::saslPlainHello) return serveHello(context, frame, database, sink);

  bool allowed = authenticated(context.session);
  if (allowed) {
    switch (message) {
      case OstrMessageType::adminCommand:
        allowed = mayRunAdminCommand(context, database, frame.partTwo);
        break;
      case OstrMessageType::remoteShutdown:
      case OstrMessageType::flushPrivileges:
        // Both act on the whole server, whatever database the frame names.
        allowed = isServerAdministrator(context);
        break;
      case OstrMessageType::mcpHello:
        allowed = mayAdministerOn(context, database);
        break;
      // A query needs no more here: serveQuery asks ostrQueryRefusal for the rights on its
      // database.
      default:
        break;
    }
  }
  if (!allowed) {
    logWarning("dispatch", "Unauthorized request attempt on OSTR stream");
    return fromWrite(writeErrorFrame(sink, id, Error::Unauthorized));
  }
  switch (message) {
    case OstrMessageType::query:
      return serveQuery(context, frame, database, sink);
    case OstrMessageType::remoteShutdown:
      logInfo("dispatch", "Remote shutdown requested via OSTR");
      return {Error::None, DispatchAction::stopServer};
    case OstrMessageType::adminCommand: {
      logInfo("dispatch", "Admin command requested via OSTR");
      if (auto ran = runAdminRequest(context, frame.partTwo, AdminReplyChannel{sink, id}); !ran) {
        return {ran.error(), DispatchAction::none};
      }
      return fromWrite(writeEndFrame(sink, id));
    }
    case OstrMessageType::flushPrivileges:
      // With the mark set openAccess is false, so settleOpenAccess takes the rights of connections
      // without a login at their next request.
      context.authRequired.exchange(true);
      // Every login reads its user record again at its next request.
      noteUserRecordsChanged();
      logInfo("dispatch", "FLUSH PRIVILEGES: auth enabled for all new connections");
      return fromWrite(writeEndFrame(sink, id));
    case OstrMessageType::mcpHello:
      // Holds for later requests too: their queries pass the runner a null bookmark and a false
      // origin mark.
      context.session.originExternal = false;
      logInfo("dispatch", "MCP hello received \u2014 connection granted MCP write origin");
      if (auto written = writeEmptyValueFrame(sink, id); !written) return fromWrite(written);
      return fromWrite(writeEndFrame(sink, id));
    default:
      return {};  // not reached: the other types were answered above
  }
}

}  // namespace

DispatchOutcome dispatchRequest(const RequestContext& context, RequestProtocol protocol, std::string_view request,
                                std::string& output) {
  try {
    // Both run before any dispatch, so each protocol judges rights on a session that reflects the
    // current user records. Open access is settled first; it skips sessions with a login, which
    // refreshLogin then handles.
    settleOpenAccess(context);
    refreshLogin(context);
    switch (protocol) {
      case RequestProtocol::line:
        return dispatchLine(context, request, output);
      case RequestProtocol::ostr:
        return dispatchOstr(context, request, output);
      case RequestProtocol::webSocket:
        // Every WebSocket message goes through the gate, which answers by
        // itself.
        return handleWebSocketGate(context, WebSocketMessage{context.webSocketOpcode, request}, output);
    }
  } catch (const std::bad_alloc&) {
    return {Error::OutOfMemory, DispatchAction::none};
  }
  return {};
}

}  // namespace ostrel
