/*
 * Reports file changes below a set of folders in batches, and separately tallies document states
 * from a JSON answer. start() registers the watches on the caller's thread, then hands the loop to
 * a new thread that sleeps in poll on two descriptors, one for inotify events and one for the stop
 * signal. Draining the events also extends the watches to new folders, and a time window decides
 * when the callback runs. stop() signals, joins and only then destroys the loop, which closes both
 * descriptors.
 */
#include "kit/workspace/folder_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

namespace ostrel::kit {
namespace fs = std::filesystem;
namespace {

// Each thread has its own copy, set only by the thread body in start(), so it reads true on the
// thread of any watcher, not of one particular instance.
thread_local bool tOnWatcherThread = false;

// IN_ONLYDIR makes the kernel refuse a path that is not a folder, so watch() fails for a root that
// is a plain file.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

// The kernel side: the inotify instance, its watches and the wake-up used to
// stop. Lives on the watcher's thread once started.
class FolderWatcher::Loop {
 public:
  Loop(int inotifyFd, int stopFd) : inotifyFd_(inotifyFd), stopFd_(stopFd) {}
  ~Loop() {
    ::close(inotifyFd_);
    ::close(stopFd_);
  }

  // Watches the folder and every folder below it (links are not followed).
  void watchTree(const fs::path& root) {
    if (!watch(root)) return;
    std::error_code error;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, error);
    for (fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
      if (it->is_directory(error) && !it->is_symlink(error)) watch(it->path());
    }
  }

  // Nothing reads the counter back, so the descriptor stays readable and a wake sent before run()
  // reaches poll is not lost.
  void wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
  }

  // With a latency of 2000 ms, a change at 0 is delivered at once; changes at 500 and 1500 only
  // set `pending` and go out as one call at about 2000. That opens another window, and if it
  // passes quietly the loop returns to waiting without a timeout.
  void run(const std::vector<std::string>& roots, std::chrono::milliseconds latency,
           const std::function<void()>& onChange) {
    using Clock = std::chrono::steady_clock;
    bool inWindow = false;  // a batch was delivered less than `latency` ago
    bool pending = false;   // changes gathered for the end of the window
    Clock::time_point windowEnd{};
    for (;;) {
      int timeout = -1;
      if (inWindow) {
        // Rounded up, since a remainder of 0.4 ms cut to 0 would make poll return at once and spin
        // until the window ends.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(windowEnd - Clock::now()).count();
        timeout = static_cast<int>(std::max<long long>(left, 0));
      }
      pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      bool changed = false;
      if (ready > 0 && fds[0].revents) {
        bool overflow = false;
        changed = drainEvents(overflow);
        if (overflow) {
          // Events were lost, folder creations among them: watch everything again.
          for (const std::string& root : roots) watchTree(root);
        }
      }
      auto now = Clock::now();
      if (changed && !inWindow) {
        onChange();
        inWindow = true;
        windowEnd = now + latency;
      } else if (changed) {
        pending = true;
      }
      // The clock is read again because onChange may itself have outlasted the window.
      if (inWindow && Clock::now() >= windowEnd) {
        if (pending) {
          pending = false;
          onChange();
          windowEnd = Clock::now() + latency;
        } else {
          inWindow = false;
        }
      }
    }
  }

 private:
  bool watch(const fs::path& folder) {
    int wd = ::inotify_add_watch(inotifyFd_, folder.c_str(), kWatchMask);
    if (wd < 0) return false;
    // Watching a folder again yields the same descriptor for the same inotify instance, so
    // repeated walks overwrite the entry instead of adding a second one.
    folders_[wd] = folder;
    return true;
  }

  // Reads every queued event; true when any of them is a change.
  bool drainEvents(bool& overflow) {
    alignas(inotify_event) char buffer[16384];
    bool changed = false;
    for (;;) {
      ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
      if (got <= 0) break;  // EAGAIN: the queue is empty
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        // Events vary in size: `len` counts the name with its padding, and is 0 when there is no
        // name.
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) {
          overflow = true;
          changed = true;
          continue;
        }
        // The kernel has dropped this watch, so its descriptor must no longer resolve to a path.
        if (event->mask & IN_IGNORED) {
          folders_.erase(event->wd);
          continue;
        }
        changed = true;
        if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && event->len > 0) {
          auto folder = folders_.find(event->wd);
          // A new folder may already hold files and folders made before
          // its watch: the whole tree below it is watched.
          if (folder != folders_.end()) watchTree(folder->second / event->name);
        }
      }
    }
    return changed;
  }

  int inotifyFd_;
  int stopFd_;
  std::map<int, fs::path> folders_;
};

FolderWatcher::FolderWatcher(std::vector<std::string> paths, std::chrono::milliseconds latency,
                             std::function<void()> onChange)
    : paths_(std::move(paths)),
      latency_(latency),
      onChange_(std::make_shared<const std::function<void()>>(std::move(onChange))) {}

FolderWatcher::~FolderWatcher() { stop(); }

void FolderWatcher::start() {
  if (isRunning() || paths_.empty()) return;
  int inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd < 0) return;
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    ::close(inotifyFd);
    return;
  }
  loop_ = std::make_unique<Loop>(inotifyFd, stopFd);
  // Done before the thread exists, so the loop's folder map is never touched by two threads at
  // once.
  for (const std::string& path : paths_) loop_->watchTree(path);
  thread_ = std::thread([loop = loop_.get(), roots = paths_, latency = latency_, onChange = onChange_] {
    ::pthread_setname_np(::pthread_self(), "folder-watcher");
    tOnWatcherThread = true;
    loop->run(roots, latency, *onChange);
  });
  ++startCount_;
}

void FolderWatcher::stop() {
  if (!isRunning()) return;
  // The thread holds a bare pointer to the loop, so the loop may be destroyed only after the join.
  loop_->wake();
  thread_.join();
  loop_.reset();
}

bool FolderWatcher::onWatcherThread() { return tOnWatcherThread; }

// --- RAGFreshness ---

std::optional<RAGFreshness> RAGFreshness::fromListDocumentsJSON(std::string_view text) {
  auto answer = nlohmann::json::parse(text, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || answer.empty()) return std::nullopt;
  auto documents = answer.find("documents");
  if (documents == answer.end() || !documents->is_array()) return std::nullopt;
  RAGFreshness freshness;
  for (const auto& document : *documents) {
    if (!document.is_object()) return std::nullopt;
  }
  // Statuses "new", "ingested" and "failed" give newCount 1 and ingested 1; the third is not
  // counted, and pending() is 1.
  for (const auto& document : *documents) {
    auto status = document.find("status");
    if (status == document.end() || !status->is_string()) continue;
    const auto& name = status->get_ref<const std::string&>();
    if (name == "new") ++freshness.newCount;
    else if (name == "changed") ++freshness.changed;
    else if (name == "outdated") ++freshness.outdated;
    else if (name == "ingesting") ++freshness.ingesting;
    else if (name == "ingested") ++freshness.ingested;
  }
  return freshness;
}

}  // namespace ostrel::kit
