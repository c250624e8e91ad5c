// An allocation that fails on the server's event loop closes the connection
// that asked for it; the server keeps listening and answers the next
// client. One that fails on a worker fails that request only. The failure is injected by this program's own operator new, which
// refuses large blocks while a test asks it to.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/server/network_server.h"
#include "engine/server/request_script.h"
#include "tests/support/raw_client.h"
#include "tests/support/temp_dir.h"

namespace {

// Blocks above this many bytes are refused while it is not zero.
std::atomic<std::size_t> refuseAbove{0};

void* allocate(std::size_t size) {
  const std::size_t limit = refuseAbove.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace ostrel {
namespace {

TEST(LoopAllocation, AFailedAllocationClosesThatConnectionOnly) {
  setLogSink([](LogLevel, std::string_view) {});
  test::TempDir dir;
  auto engine = EngineHandle::open(dir / "data", 64ull << 20);
  ASSERT_TRUE(engine);
  ServerSettings settings;
  settings.database = "main";
  settings.bindAddress = "127.0.0.1";
  settings.runner = &runRequestScript;
  auto server = NetworkServer::start((*engine)->registry(), settings);
  ASSERT_TRUE(server) << errorName(server.error());
  Result<void> ran;
  auto loop = Thread::start([&] { ran = (*server)->run(); });
  ASSERT_TRUE(loop);
  // Stops the loop on every way out of the test, a failed assertion too.
  std::unique_ptr<NetworkServer, void (*)(NetworkServer*)> stopper((*server).get(), [](NetworkServer* running) {
    running->requestStop();
  });

  // A line of 4 MiB without its end: the loop's receive buffer must grow
  // past the injected limit while it waits for the rest.
  auto greedy = test::RawClient::tcp((*server)->port());
  greedy.setReceiveTimeout(10);
  const std::string partLine = R"({"op":"store","label":"Big","entity":{"text":")" + std::string(4u << 20, 'x');
  refuseAbove = 256u << 10;
  greedy.send(partLine);
  const bool closed = greedy.closedByPeer();
  refuseAbove = 0;
  EXPECT_TRUE(closed);

  auto next = test::RawClient::tcp((*server)->port());
  next.setReceiveTimeout(10);
  next.send(R"({"op":"server_info"})" "\n");
  auto answer = next.readLine();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(R"({"status":"ok")")) << *answer;

  stopper.reset();
  loop->join();
  EXPECT_TRUE(ran);
  setLogSink(nullptr);
}

// A document line whose values nest: the worker's read of it fails part
// way, and the partial value it built is torn down while that failure
// unwinds. The library's own teardown of nested arrays gathers every
// element into one list first, an allocation that fails as well, in a
// destructor: that ended the process.
TEST(LoopAllocation, AFailedAllocationOnAWorkerFailsThatRequestOnly) {
  setLogSink([](LogLevel, std::string_view) {});
  test::TempDir dir;
  auto engine = EngineHandle::open(dir / "data", 64ull << 20);
  ASSERT_TRUE(engine);
  ServerSettings settings;
  settings.database = "main";
  settings.bindAddress = "127.0.0.1";
  auto server = NetworkServer::start((*engine)->registry(), settings);
  ASSERT_TRUE(server) << errorName(server.error());
  Result<void> ran;
  auto loop = Thread::start([&] { ran = (*server)->run(); });
  ASSERT_TRUE(loop);
  std::unique_ptr<NetworkServer, void (*)(NetworkServer*)> stopper((*server).get(), [](NetworkServer* running) {
    running->requestStop();
  });

  auto client = test::RawClient::tcp((*server)->port());
  client.send(R"({"op":"server_info"})" "\n");
  ASSERT_TRUE(client.readLine());
  // 40 arrays of 8,192 numbers (128 KiB of elements each), then one whose
  // elements outgrow the limit: 840 KB of text, 5 MiB of elements read.
  std::string numbers;
  for (int i = 0; i < 8192; ++i) numbers += i == 0 ? "0" : ",0";
  std::string line = R"({"op":"store","label":"Big","entity":{"parts":[)";
  for (int i = 0; i < 40; ++i) line += "[" + numbers + "],";
  line += "[";
  for (int i = 0; i < 100'000; ++i) line += i == 0 ? "0" : ",0";
  line += "]]}}\n";
  refuseAbove = 3u << 19;  // 1.5 MiB
  client.send(line);
  auto refused = client.readLine();
  refuseAbove = 0;
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with(R"({"status":"error")")) << *refused;

  // The same connection and the server go on.
  client.send(R"({"op":"server_info"})" "\n");
  auto answer = client.readLine();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with(R"({"status":"ok")")) << *answer;

  stopper.reset();
  loop->join();
  EXPECT_TRUE(ran);
  setLogSink(nullptr);
}

}  // namespace
}  // namespace ostrel
