// Watches folders, and every folder below them, for changes to their files
// and calls one closure per batch of changes. Linux inotify on a thread of
// the watcher's own ("folder-watcher"); folders made later are watched as
// they appear, and a kernel queue overflow counts as a change.
//
// Batching: the first change after a quiet spell is delivered at once; the
// changes that follow within `latency` are gathered and delivered together
// when it has passed, and so on while changes keep coming.
//
// Thread safety: start() and stop() are called from one thread (the app's
// main thread) and not from within onChange. onChange runs on the watcher's
// thread, one call at a time, never on the caller's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::kit {

class FolderWatcher {
 public:
  // The latency the app watches its document folders with.
  static constexpr std::chrono::milliseconds kAppLatency{2000};

  // A watcher that does not run yet.
  FolderWatcher(std::vector<std::string> paths, std::chrono::milliseconds latency, std::function<void()> onChange);
  // Stops as stop() does.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Starts watching: the folders are watched when start() returns. Does
  // nothing when running already or without paths; when the kernel refuses
  // (no inotify instance to be had) the watcher stays stopped, unreported.
  // Folders that do not exist are passed over.
  void start();
  // Stops watching and waits for the watcher's thread; a batch being
  // delivered finishes first. Does nothing when not running. The watcher
  // may be started again.
  void stop();
  bool isRunning() const { return thread_.joinable(); }
  // How many times the watcher has been started successfully.
  int startCount() const { return startCount_; }

  // True on a watcher's thread (inside onChange).
  static bool onWatcherThread();

  const std::vector<std::string>& paths() const { return paths_; }
  std::chrono::milliseconds latency() const { return latency_; }

 private:
  class Loop;

  std::vector<std::string> paths_;
  std::chrono::milliseconds latency_;
  std::shared_ptr<const std::function<void()>> onChange_;
  std::unique_ptr<Loop> loop_;
  std::thread thread_;
  int startCount_ = 0;
};

// The tally of document states in an answer of "rag_list_documents".
struct RAGFreshness {
  long long newCount = 0;  // status "new"
  long long changed = 0;
  long long outdated = 0;
  long long ingesting = 0;
  long long ingested = 0;

  // The documents that still wait for a complete reading.
  long long pending() const { return newCount + changed + outdated + ingesting; }

  // Nothing when the text is not JSON, not a non-empty object with a
  // "documents" array, or that array holds something other than objects.
  // Entries without a string "status", or with another status, are passed
  // over.
  static std::optional<RAGFreshness> fromListDocumentsJSON(std::string_view text);

  friend bool operator==(const RAGFreshness&, const RAGFreshness&) = default;
};

}  // namespace ostrel::kit
