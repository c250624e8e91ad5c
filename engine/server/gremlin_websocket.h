#pragma once
// The Gremlin Server protocol over an upgraded WebSocket connection: every
// message a client sends is one GraphBinary request (or, when it starts
// with "OSTR", one OSTR frame), every answer one GraphBinary response
// message in one binary WebSocket message.
//
// The path of a message: serveWebSocketMessage (the authentication gate)
// challenges a fresh connection with 407 and holds its first message, runs
// "authentication" requests (SASL PLAIN) and then the held message, and
// hands everything else to handleWebSocketMessage, which reads the request
// (handleWsRequest) and answers a returned error with 499 or 500.
//
// Rights: a connection's capability word (user_capabilities.h) is checked
// twice for each query: a plain search of the script text before parsing,
// and a search of the compiled step list (scripts and bytecode alike), so
// no writing step (addV, addE, property, mergeV, mergeE, ...) runs without
// bit 1 and no drop without bit 2. OSTR query and administration frames
// inside WebSocket messages get the rights checks of the plain OSTR
// protocol.
//
// "aliases": the entry "g" names the database the connection switches to
// for this and later requests; the value "g" itself (what drivers send for
// their default traversal source) keeps the current database, and a name
// of no existing database is refused with 499.
//
// Results go out in batches of the request's "batchSize" (default 64):
// 206 for every batch but the last, then 200.
//
// Log scope "ws_gremlin".
//
// Thread safety: runs on a worker; the connection's session is touched only
// by its one request in flight.

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/base/error.h"
#include "engine/query/bytecode.h"
#include "engine/server/frame_sink.h"
#include "engine/server/graphbinary.h"
#include "engine/server/request_dispatch.h"

namespace ostrel {

// The gate: answers go to `output`, the connection's raw writer (the
// answers are already WebSocket messages). Never fails: every failure is
// answered.
void serveWebSocketMessage(const RequestContext& context, std::string_view message, FrameSink& output);

// Runs one message and answers a returned error. True when the message was
// an authentication request that was accepted.
bool handleWebSocketMessage(const RequestContext& context, std::string_view message, FrameSink& output);

// Reads and runs one request, everything it builds within the query memory
// bound (query_memory.h): past it the answer is QueryResultTooLarge.
// `authenticated` is set when an authentication step ran and accepted the
// credentials.
Result<void> handleWsRequest(const RequestContext& context, GraphBinaryReader& reader, FrameSink& output,
                             const RequestId& requestId, bool& authenticated);

// The 16 bytes after the first 0x81 of the message; zeros when there is
// none or fewer than 16 bytes follow it.
RequestId gremlinRequestId(std::string_view message) noexcept;

// Whether the message is an "authentication" request, read without
// allocating.
bool isAuthenticationRequest(std::string_view message) noexcept;

// The op-level test: authentication always; then an authenticated
// connection with a non-zero word; eval and bytecode need bit 0, and a
// script holding ".addV"/".addE" bit 1, ".drop(" bit 2.
bool authorizeGremlinOp(std::uint32_t capabilities, AuthState state, std::string_view op,
                        std::optional<std::string_view> script) noexcept;

// The status of a failed request: 499 when it could not be read
// (EndOfStream, InvalidType, MalformedRequest, MalformedHeader,
// NoGremlinHeader, UnsupportedType, PayloadTooLarge), 598 for
// TraversalTimeout, 599 for a result that cannot be written
// (UnsupportedInstruction), 500 for every other error.
std::int32_t gremlinErrorStatus(Error error) noexcept;

// The status of a script or traversal that failed to parse or to run: 598
// for TraversalTimeout, 500 for a fault of the server or its store (out of
// memory, shutting down, I/O and LMDB errors, corrupt records), 597 for
// every other error. The answer's message is the reason: the text of
// fail(), the parse error and its position, else the error's name.
std::int32_t gremlinEvaluationStatus(Error error) noexcept;

// Decodes standard base64 ("=" padding) into `out` (at most out.size()
// bytes): InvalidCharacter or InvalidPadding on bad text, BufferTooSmall
// when the result does not fit. Returns the decoded length.
Result<std::size_t> decodeBase64(std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace ostrel
