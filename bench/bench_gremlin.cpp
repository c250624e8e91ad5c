// Gremlin Server protocol costs.
//
// Encoding: a result of 10,000 vertices with five properties each written
// as GraphBinary, beside the OSTR wire encoding of the same value and a
// plain memcpy of the GraphBinary bytes as the floor.
//
// Requests over loopback: a server with a graph of 1,000 vertices answers
// "g.V().count()" sent as a Gremlin "eval" script and as "bytecode" by a
// Boost.Beast WebSocket client, one request in flight, beside the same
// script sent as an OSTR query frame over a plain TCP connection.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>
#include <filesystem>
#include <memory_resource>
#include <optional>
#include <string>

#include "engine/base/endian.h"
#include "engine/base/log.h"
#include "engine/base/system.h"
#include "engine/host/engine_handle.h"
#include "engine/query/value.h"
#include "engine/query/wire_value.h"
#include "bench/value_bench_support.h"
#include "engine/server/graphbinary.h"
#include "engine/server/network_server.h"
#include "engine/server/ostr_frame.h"

namespace {

using namespace ostrel;
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Measures encoding on one sample vertex list, and requests against a live server. Each request
// benchmark starts its own ServedEngine and must check running() before it connects. The two
// Gremlin variants differ only in the bytes they prepare: gremlinRequest wraps a script or
// bytecode into a message, and runGremlin sends that same message over a WebSocket in each
// iteration. The OSTR baseline has its own loop, because its answer comes as several frames.
constexpr int kVertices = 10'000;

Value vertices(std::pmr::memory_resource* resource) { return bench::sampleVertexList(kVertices, resource); }

void BM_GraphBinaryEncodeVertices(benchmark::State& state) {
  Value result = vertices(std::pmr::new_delete_resource());
  std::string buffer;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so the cost of growing the buffer falls on the first
    // pass.
    buffer.clear();
    if (!writeGraphBinaryValue(buffer, result)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  // The list doesn't change, so the size left by the last pass holds for each of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_GraphBinaryEncodeVertices)->Unit(benchmark::kMillisecond);

void BM_WireValueEncodeVerticesBaseline(benchmark::State& state) {
  Value result = vertices(std::pmr::new_delete_resource());
  std::string buffer;
  for (auto _ : state) {
    buffer.clear();
    if (!encodeWireValue(buffer, result)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_WireValueEncodeVerticesBaseline)->Unit(benchmark::kMillisecond);

void BM_MemcpyGraphBinaryBytesBaseline(benchmark::State& state) {
  Value result = vertices(std::pmr::new_delete_resource());
  std::string encoded;
  (void)writeGraphBinaryValue(encoded, result);
  std::string copy(encoded.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), encoded.data(), encoded.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_MemcpyGraphBinaryBytesBaseline)->Unit(benchmark::kMillisecond);

// A served engine over a scratch directory, removed at the end.
class ServedEngine {
 public:
  // Each failed step returns early and leaves running_ false instead of throwing. The object still
  // counts as constructed, so the destructor runs and cleans up whatever was reached. The vertices
  // are committed before the server starts, so the first query already finds them.
  ServedEngine() {
    setLogSink([](LogLevel, std::string_view) {});
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/ostrel-bench-gremlin-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    auto engine = EngineHandle::open(directory_ + "/data", 256ull << 20);
    if (!engine) return;
    engine_ = std::move(*engine);
    auto service = engine_->registry().openService("main");
    if (!service) return;
    GraphStore& graph = (*service)->graph();
    auto txn = graph.beginWriteTxn();
    if (!txn) return;
    for (int i = 0; i < 1000; ++i) {
      auto vertex = graph.addVertex(*txn, "person");
      if (!vertex) return;
      (void)graph.setProperty(*txn, *vertex, "name", PropertyValue::string("v" + std::to_string(i)));
    }
    if (!graph.commitTxn(*txn)) return;
    ServerSettings settings;
    settings.database = "main";
    settings.bindAddress = "127.0.0.1";
    auto server = NetworkServer::start(engine_->registry(), std::move(settings));
    if (!server) return;
    server_ = std::move(*server);
    // The thread captures this and uses server_, so server_ is assigned first and the object must
    // stay at its address while the loop runs.
    auto loop = Thread::start([this] { (void)server_->run(); });
    if (!loop) return;
    loop_ = std::move(*loop);
    running_ = true;
  }
  ~ServedEngine() {
    if (running_) {
      // Order matters: the loop is told to stop and joined before the server it runs in is
      // destroyed, and the engine goes after the server, which was started on its registry.
      server_->requestStop();
      loop_.join();
    }
    server_.reset();
    engine_.reset();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor. The path
    // is empty if no directory was made.
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
    setLogSink(nullptr);
  }
  bool running() const { return running_; }
  // Valid only while running() is true; without a started server, server_ is null.
  std::uint16_t port() const { return server_->port(); }

 private:
  std::string directory_;
  std::unique_ptr<EngineHandle> engine_;
  std::unique_ptr<NetworkServer> server_;
  Thread loop_;
  bool running_ = false;
};

// Writes a four-byte big-endian length and then the text, with no type code or null flag in front:
// "V" becomes 00 00 00 01 56.
void appendBare(std::string& out, std::string_view text) {
  appendBig(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// A GraphBinary request with one argument "gremlin" (already fully
// qualified) and, for bytecode, the alias of the default source.
std::string gremlinRequest(std::string_view op, std::string_view processor, const std::string& gremlin) {
  std::string message("\x81", 1);
  // Sixteen fixed bytes serve as the request id. Reusing them for each request works because only
  // one is in flight. After op and processor comes the argument count, 1, then the key and value
  // of that argument.
  message.append(16, '\x07');
  appendBare(message, op);
  appendBare(message, processor);
  appendBig(message, std::uint32_t{1});
  appendGraphBinaryString(message, "gremlin");
  message += gremlin;
  return message;
}

void runGremlin(benchmark::State& state, const std::string& request) {
  ServedEngine served;
  if (!served.running()) {
    state.SkipWithError("server did not start");
    return;
  }
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  tcp::resolver resolver(io);
  boost::system::error_code error;
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(served.port())), error);
  if (!error) ws.handshake("127.0.0.1", "/gremlin", error);
  if (error) {
    state.SkipWithError("connect failed");
    return;
  }
  // GraphBinary is raw bytes, while a WebSocket text message has to be valid UTF-8.
  ws.binary(true);
  beast::flat_buffer answer;
  for (auto _ : state) {
    ws.write(asio::buffer(request), error);
    // Each write is matched by one read, so the loop relies on the answer arriving as a single
    // message.
    if (!error) ws.read(answer, error);
    if (error || answer.size() < 22) {
      state.SkipWithError("request failed");
      break;
    }
    // Reads append to the buffer, so it is emptied here; otherwise the size check would count
    // earlier answers too.
    answer.consume(answer.size());
  }
  ws.close(beast::websocket::close_code::normal, error);
  state.SetItemsProcessed(state.iterations());
}

void BM_GremlinEvalOverLoopback(benchmark::State& state) {
  std::string script;
  appendGraphBinaryString(script, "g.V().count()");
  runGremlin(state, gremlinRequest("eval", "", script));
}
// The server works on its own thread, so real time is needed to include the wait for its answer;
// the client's CPU time would miss it.
BENCHMARK(BM_GremlinEvalOverLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GremlinBytecodeOverLoopback(benchmark::State& state) {
  // The explicit length 2 keeps the zero byte, at which a plain C string would end. The type code
  // and the non-null flag are followed by the step count, 2, and per step its name and an argument
  // count of 0. The whole value takes 32 bytes.
  std::string bytecode("\x15\x00", 2);
  appendBig(bytecode, std::uint32_t{2});
  appendBare(bytecode, "V");
  appendBig(bytecode, std::uint32_t{0});
  appendBare(bytecode, "count");
  appendBig(bytecode, std::uint32_t{0});
  appendBig(bytecode, std::uint32_t{0});  // no sources
  runGremlin(state, gremlinRequest("bytecode", "traversal", bytecode));
}
BENCHMARK(BM_GremlinBytecodeOverLoopback)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same script as an OSTR query over plain TCP: value frames, then the
// end frame.
void BM_OstrQueryOverLoopbackBaseline(benchmark::State& state) {
  ServedEngine served;
  if (!served.running()) {
    state.SkipWithError("server did not start");
    return;
  }
  asio::io_context io;
  tcp::socket socket(io);
  tcp::resolver resolver(io);
  boost::system::error_code error;
  asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(served.port())), error);
  if (error) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string frame;
  RequestId id{};
  (void)appendOstrFrame(frame, OstrMessageType::query, id, "", "g.V().count()");
  std::string header(kOstrHeaderBytes, '\0');
  std::string body;
  for (auto _ : state) {
    asio::write(socket, asio::buffer(frame), error);
    // Reset for each request, so that the end type left by the previous answer doesn't skip the
    // reading loop.
    std::uint8_t type = 0;
    while (!error && type != 6) {
      asio::read(socket, asio::buffer(header), error);
      if (error) break;
      type = static_cast<std::uint8_t>(header[5]);
      // The header holds two lengths, 16 bits at offset 22 and 32 bits at offset 24, and their sum
      // is what follows it: 4 and 9 mean 13 more bytes. They are read although unused, since the
      // next header read must begin at a frame boundary.
      const std::size_t rest = loadBig<std::uint16_t>(header.data() + 22) + loadBig<std::uint32_t>(header.data() + 24);
      body.resize(rest);
      if (rest > 0) asio::read(socket, asio::buffer(body), error);
    }
    if (error) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OstrQueryOverLoopbackBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
