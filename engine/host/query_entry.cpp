/*
 * Turns script text into bytecode, runs it on one database's service and hands back JSON text or
 * just success. Both entry points go through the same stages in the same order: a QueryMemory for
 * the call, parsing, selectService, configFor, executeQuery. Parsing comes before selection, so a
 * script that does not compile never creates a database. They differ in reporting: runQueryScript
 * answers compile and run failures as text inside a successful Result, while executeScript returns
 * every failure as an error.
 */
#include "engine/host/query_entry.h"

#include <memory_resource>
#include <new>
#include <shared_mutex>

#include "engine/base/log.h"
#include "engine/query/element_properties.h"
#include "engine/query/execute_query.h"
#include "engine/query/failure_detail.h"
#include "engine/query/gremlin_parser.h"
#include "engine/query/query_memory.h"
#include "engine/query/value_json.h"
#include "engine/storage/registry.h"

namespace ostrel {
namespace {

constexpr std::size_t kErrorAnswerLimit = 128;

// The service a call runs on: missing databases are created only by calls
// that may write.
Result<std::shared_ptr<Service>> selectService(Registry& registry, std::string_view database, bool readOnly) {
  // The selection ends with this function; the shared_ptr it returns is what keeps the service
  // alive while the caller runs the query.
  DatabaseSelection selection(registry);
  if (auto switched = selection.switchDatabase(database, !readOnly); !switched) {
    return std::unexpected(switched.error());
  }
  return selection.current();
}

// The config holds plain pointers to the registry, service and allocator, so the caller must keep
// all three alive until the run is over.
QueryConfig configFor(EngineHandle& engine, Service& service, std::pmr::memory_resource* allocator, bool readOnly) {
  QueryConfig config;
  config.registry = &engine.registry();
  config.service = &service;
  config.allocator = allocator;
  config.readOnly = readOnly;
  // The C entries' services start no processes: smtProve answers
  // OperationUnsupported there.
  config.mayStartProcesses = false;
  return config;
}

// Vertices leave the engine with their properties: read from one snapshot
// taken after the script ran (a write script's changes included).
Result<void> withVertexProperties(Service& service, Value& result) {
  // Held until return, so it covers both opening the snapshot and reading from it.
  std::shared_lock reading(service.lock());
  auto txn = service.graph().beginReadTxn();
  if (!txn) return std::unexpected(txn.error());
  auto attached = attachVertexProperties(result, service.graph(), *txn);
  // Ends the snapshot whether or not attaching succeeded; a read has nothing to commit.
  txn->abort();
  return attached;
}

}  // namespace

std::string formatErrorJson(std::string_view errorName) {
  std::string answer;
  answer.reserve(kErrorAnswerLimit);
  // The fixed text takes 10 bytes, 8 here and 2 at the end, so a name of 118 bytes just fits and
  // one of 119 makes 129 and becomes unknown. The name goes in unescaped and must not need JSON
  // escaping.
  answer += "[\"ERROR:";
  answer += errorName;
  answer += "\"]";
  if (answer.size() > kErrorAnswerLimit) return "[\"ERROR:unknown\"]";
  return answer;
}

Result<std::string> runQueryScript(EngineHandle& engine, std::string_view database, std::string_view script,
                                   bool readOnly) {
  // Declared outside the try so that the catch block can still ask whether the bound was exceeded,
  // and before everything built on its arena so that it is destroyed last.
  QueryMemory memory;
  auto overBound = [&] {
    logError("ffi", "ostreldb_query interpret failed: QueryResultTooLarge ({})", memory.boundSentence());
    setLastError(Error::QueryResultTooLarge);
    setLastErrorDetail(failureDetail(Error::QueryResultTooLarge, kNoScriptPosition, memory.boundSentence()));
    return formatErrorJson(errorName(Error::QueryResultTooLarge));
  };
  try {
    std::pmr::memory_resource* arena = memory.resource();
    // The parser is kept as an object because its position and stop description are read after a
    // failed parse.
    GremlinParser parser(script, arena);
    auto bytecode = parser.parseTraversal();
    if (!bytecode) {
      logError("ffi", "ostreldb_query parse failed: {}", errorName(bytecode.error()));
      setLastError(bytecode.error());
      setLastErrorDetail(failureDetail(bytecode.error(), parser.position(), parser.describeStop()));
      return formatErrorJson(errorName(bytecode.error()));
    }
    auto service = selectService(engine.registry(), database, readOnly);
    if (!service) {
      if (service.error() == Error::NoDatabaseSelected) {
        logError("ffi", "ostreldb_query getService failed: {}", errorName(service.error()));
      } else {
        logError("ffi", "ostreldb_query switchDatabase({}) failed: {}", database, errorName(service.error()));
      }
      return std::unexpected(service.error());
    }
    QueryConfig config = configFor(engine, **service, arena, readOnly);
    std::string detail;
    // The run writes through this pointer, so the string must outlive executeQuery.
    config.failureDetail = &detail;
    auto result = executeQuery(config, *bytecode, arena);
    // Tested before the error itself is looked at: once the bound is exceeded, the answer is
    // QueryResultTooLarge whatever error the run returned.
    if (!result && memory.exceeded()) return overBound();
    if (!result) {
      logError("ffi", "ostreldb_query interpret failed: {}", errorName(result.error()));
      setLastError(result.error());
      // A detail left by a failure that a nested run recovered from belongs
      // to another error: only one that names this error is kept.
      if (detail.starts_with(errorName(result.error()))) {
        setLastErrorDetail(detail);
      } else if (result.error() == Error::TraversalTimeout) {
        setLastErrorDetail(failureDetail(Error::TraversalTimeout, kNoScriptPosition,
                                         fmt::format("the query ran longer than its time limit of {} ms",
                                                     config.timeoutMs)));
      } else if (result.error() == Error::QueryResultTooLarge) {
        // Past the memory bound the answer is overBound()'s; this is the
        // bound on traversers and results a query holds at once.
        setLastErrorDetail(failureDetail(Error::QueryResultTooLarge, kNoScriptPosition,
                                         fmt::format("the query held more than {} traversers or results at once",
                                                     config.maxPendingStates)));
      }
      return formatErrorJson(errorName(result.error()));
    }
    if (auto attached = withVertexProperties(**service, *result); !attached) {
      logError("ffi", "ostreldb_query reading vertex properties failed: {}", errorName(attached.error()));
      setLastError(attached.error());
      return formatErrorJson(errorName(attached.error()));
    }
    // An ordinary string, not an arena one, because it is returned after the arena is gone.
    std::string json;
    if (auto written = writeValueJson(*result, json); !written) return std::unexpected(written.error());
    return json;
  } catch (const std::bad_alloc&) {
    // Both the arena and the ordinary heap can end up here; exceeded() tells the query's own bound
    // from a process that is out of memory.
    if (memory.exceeded()) return overBound();
    return fail(Error::OutOfMemory);
  }
}

Result<void> executeScript(EngineHandle& engine, std::string_view database, std::string_view script, bool readOnly) {
  QueryMemory memory;
  try {
    std::pmr::memory_resource* arena = memory.resource();
    auto bytecode = parseTraversal(script, arena);
    if (!bytecode) {
      logError("ffi", "FFI Script compilation failed: error.{}", errorName(bytecode.error()));
      return std::unexpected(bytecode.error());
    }
    auto service = selectService(engine.registry(), database, readOnly);
    if (!service) {
      if (service.error() == Error::NoDatabaseSelected) {
        logError("ffi", "FFI getService failed: error.{}", errorName(service.error()));
      } else {
        logError("ffi", "FFI switchDatabase failed: error.{}", errorName(service.error()));
      }
      return std::unexpected(service.error());
    }
    QueryConfig config = configFor(engine, **service, arena, readOnly);
    if (auto result = executeQuery(config, *bytecode, arena); !result) {
      // The run's error passes through the QueryMemory first, as the bad_alloc below does, so both
      // paths let it decide which error is reported.
      const Error error = memory.failure(result.error());
      logError("ffi", "FFI Bytecode evaluation failed: error.{}", errorName(error));
      return std::unexpected(error);
    }
    // The result is dropped here, so no vertex properties are read and no JSON is written.
    return {};
  } catch (const std::bad_alloc&) {
    return fail(memory.failure(Error::OutOfMemory));
  }
}

}  // namespace ostrel
