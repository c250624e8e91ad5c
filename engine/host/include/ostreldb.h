/* OstrelDB: the engine's C interface.
 *
 * Texts are NUL-terminated UTF-8. A text the engine returns is allocated by
 * the engine and released by the caller with ostreldb_free. A failed call
 * returns null (or a non-zero code) and leaves its reason in the last-error
 * text. */
#ifndef OSTRELDB_H
#define OSTRELDB_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OSTRELDB_API __attribute__((visibility("default")))

/* An open engine: a data directory of databases. */
typedef struct ostreldb_engine ostreldb_engine;

/* Releases a text the engine returned; null is harmless. */
OSTRELDB_API void ostreldb_free(char* text);

/* The reason of the last failed call on this thread: an error name such as
 * "DatabaseNotFound", or "" when none failed. Valid until the next call. */
OSTRELDB_API const char* ostreldb_last_error(void);

/* The same failure told for people: for a script that failed to compile or
 * run, the error name, where in the script (a byte offset from 0) and
 * what, for example
 *   UnexpectedToken at position 24: ')'
 *   UnrecognizedGremlinStep at position 6: no step named 'outt'
 * It always begins with the name ostreldb_last_error() gives; without a
 * known place or cause it is that name alone. Valid until the next call. */
OSTRELDB_API const char* ostreldb_last_error_detail(void);

/* The longest label or property key a write takes: at most this many
 * characters (Unicode code points) and this many bytes of UTF-8. A longer
 * one fails with NameTooLong. */
#define OSTRELDB_MAX_NAME_CHARACTERS 128
#define OSTRELDB_MAX_NAME_BYTES 500

/* The engine's log lines, "<level> (<scope>): <message>". */
#define OSTRELDB_LOG_INFO 0
#define OSTRELDB_LOG_WARNING 1
#define OSTRELDB_LOG_ERROR 2

/* Receives one log line (without a line feed) and the context given to
 * ostreldb_set_log. Called from whichever engine thread logs, one line at a
 * time; it must not call back into the engine. */
typedef void (*ostreldb_log_callback)(int level, const char* line, void* context);

/* Sets which log lines the engine writes and where, for the whole process.
 * Lines below `level` (an OSTRELDB_LOG_ value) are dropped; the others go
 * to `callback` when it is not null, else to the descriptor `fd` when it is
 * not negative (each line ended by a line feed), else to standard error.
 * Until it is called: warnings and errors on standard error. A warning or
 * an error is written once per distinct line (a missing index met by every
 * query is said once); each call starts that memory afresh. False, with
 * InvalidArgument in the last-error text and nothing changed, for a level
 * outside 0..2. */
OSTRELDB_API bool ostreldb_set_log(int level, ostreldb_log_callback callback, void* context, int fd);

/* Opens the engine over a data directory (created when missing) with the
 * LMDB map size for its databases. Opens no database: each opens on the
 * first request that names it. Null on failure. */
OSTRELDB_API ostreldb_engine* ostreldb_init(const char* data_directory, uint64_t map_size);

/* Stops what serves the handle, closes every database and frees the handle.
 * Null is harmless. */
OSTRELDB_API void ostreldb_close(ostreldb_engine* engine);

/* Relabels one vertex of an open database; false when the database is not
 * open on this handle or the relabel fails. */
OSTRELDB_API bool ostreldb_relabel_vertex(ostreldb_engine* engine, const char* database, uint64_t vertex_id,
                                          const char* label);

/* Runs one administration command, a JSON object such as
 * {"add_database":{"db_name":"sales"}}, and returns its JSON status reply,
 * for example {"status":"ok","message":"Database initialized"}. A command
 * the engine refuses still answers with its error reply ("Invalid admin
 * command JSON" for text that does not parse); an import refused on a line
 * for an empty label or property key also leaves the error's name in the
 * last-error text and where in ostreldb_last_error_detail(), as its reply's
 * "detail" says ("EmptyPropertyKey: line 25001, field "" of props"). Null,
 * with the error name in the last-error text, when the command could not
 * run at all (for example BadPathName for a db_name that is not one plain
 * directory name). */
OSTRELDB_API char* ostreldb_admin_command(ostreldb_engine* engine, const char* command_json);

/* Runs one Gremlin script on the database `database` (created when
 * missing) and returns its answer as JSON: an array of the results ("[]"
 * for none), or one bare value when the script ends in an aggregate such as
 * count() or fold(). A script that fails to compile or run answers the
 * array ["ERROR:<name>"], for example ["ERROR:UnexpectedToken"], and
 * leaves the name in the last-error text and where and what went wrong in
 * ostreldb_last_error_detail(); a script that fails writes nothing. Null, with the reason in the last-error text,
 * when the database cannot be selected (a name that is not one plain
 * directory name) or memory runs out; null without a reason for a null
 * engine. Release the answer with ostreldb_free.
 *
 *   ostreldb_engine* engine = ostreldb_init("data", 1u << 30);
 *   char* answer = ostreldb_query(engine, "people", "g.V().count()");
 *   puts(answer);                    -- 0
 *   ostreldb_free(answer);
 *   ostreldb_close(engine);
 */
OSTRELDB_API char* ostreldb_query(ostreldb_engine* engine, const char* database, const char* script);

/* As ostreldb_query, but a writing script answers ["ERROR:ReadOnlySession"]
 * and a database that does not exist yet is not created: null with
 * DatabaseNotFound in the last-error text. */
OSTRELDB_API char* ostreldb_query_readonly(ostreldb_engine* engine, const char* database, const char* script);

/* Runs one Gremlin script for its effects and discards its result; true
 * when it compiled, the database was selected and it ran without error,
 * false (with the reason in the last-error text) otherwise. */
OSTRELDB_API bool ostreldb_execute(ostreldb_engine* engine, const char* database, const char* script);

/* Runs one document command (JSON) on the database `database` (created when
 * missing) and returns its JSON reply; null when the database cannot be
 * selected. */
OSTRELDB_API char* ostreldb_document(ostreldb_engine* engine, const char* database, const char* command_json);

/* Told about each script an assistant tool runs, before it runs: the tool's
 * name ("" outside a tool call), the database, the script and whether the
 * script may write. The texts are valid during the call only. */
typedef void (*ostreldb_activity_observer)(const char* tool, const char* database, const char* script, bool writes);

/* Registers the process-wide activity observer; null removes it. */
OSTRELDB_API void ostreldb_mcp_set_activity_observer(ostreldb_activity_observer observer);

/* The assistant (Model Context Protocol) server: JSON-RPC over HTTP POST on
 * 127.0.0.1:<port>, guarded by a bearer token. At most one per process; it
 * belongs to the engine handle that started it, and ostreldb_close stops it.
 *
 * Names the workspace the assistant sees (at most 127 bytes are kept); read
 * by the next ostreldb_mcp_start. */
OSTRELDB_API void ostreldb_mcp_set_workspace(const char* workspace_name);

/* Names the program that hosts the assistant server (at most 127 bytes are
 * kept), which its texts then name where they tell what the user sees
 * ("it appears in <host> beside ..."); null or empty: they name no program.
 * Read by the next ostreldb_mcp_start. */
OSTRELDB_API void ostreldb_mcp_set_host(const char* host_name);

/* Extracts the text of a file the engine cannot read itself (PDF): returns a
 * malloc'd UTF-8 buffer (not NUL-terminated) and stores its byte count, or
 * null when the file cannot be read. The engine frees it with free(). */
typedef char* (*ostreldb_text_extractor)(const char* path, uint64_t* length);

/* Registers the process-wide text extractor; null removes it. */
OSTRELDB_API void ostreldb_mcp_set_text_extractor(ostreldb_text_extractor extractor);

/* Starts the assistant server for `engine`: `brain_database` holds memories
 * and notes (written), `sources` and `folders` are line-feed separated lists
 * of the databases offered read-only and the document folders, `token` the
 * bearer token (at least 16 bytes). Returns
 *   0  listening
 *   1  this handle's server already runs (nothing changed)
 *   2  a bad argument: null handle, empty or short token, port 0, empty
 *      brain database name
 *   3  the start failed; the reason is in ostreldb_mcp_error()
 *   5  another handle's server runs (nothing changed) */
OSTRELDB_API int ostreldb_mcp_start(ostreldb_engine* engine, const char* brain_database, const char* sources,
                                    const char* folders, uint16_t port, const char* token);

/* Stops this handle's assistant server and waits for it; true when it ran. */
OSTRELDB_API bool ostreldb_mcp_stop(ostreldb_engine* engine);

/* True while this handle's assistant server listens. */
OSTRELDB_API bool ostreldb_mcp_is_running(ostreldb_engine* engine);

/* The reason the last ostreldb_mcp_start failed, "" when none. Never null. */
OSTRELDB_API const char* ostreldb_mcp_error(void);

/* The assistant memory readers: JSON texts, or null on failure. */
OSTRELDB_API char* ostreldb_memory_context(ostreldb_engine* engine, const char* database, const char* entity);
OSTRELDB_API char* ostreldb_memory_hottest(ostreldb_engine* engine, const char* database, uint32_t count);
OSTRELDB_API char* ostreldb_memory_list(ostreldb_engine* engine, const char* database);
OSTRELDB_API char* ostreldb_memory_search(ostreldb_engine* engine, const char* database, const char* text);

/* The network server: one per process, on a TCP port of `bind_address` (an
 * IPv4 or IPv6 literal) and, unless `unix_socket_path` is NULL, a Unix
 * socket (made 0600; an existing socket there is replaced, any other file
 * refuses the start). It speaks OSTR, the line protocol of document
 * commands and WebSocket after an HTTP upgrade; requests without a
 * database name run on `database`. Clients of a bind address other than a
 * loopback one must authenticate. A WebSocket upgrade that carries an
 * Origin header (a web browser) is refused unless the environment sets
 * OSTRELDB_ALLOW_WS_ORIGIN=1; on a loopback bind its Host must name
 * 127.0.0.1, localhost or [::1]. Returns
 *   0  listening
 *   1  this handle already serves (nothing changed)
 *   2  a bad argument: a NULL handle, database or address, or port 0
 *   3  the start failed; the reason is in ostreldb_serve_error()
 *   4  no answer from the server within about 10 s ("StartTimeout"); it
 *      stays registered and ostreldb_stop_serving stops it
 *   5  another handle serves (nothing changed) */
OSTRELDB_API int ostreldb_serve(ostreldb_engine* engine, const char* database, const char* bind_address,
                                uint16_t port, const char* unix_socket_path);

/* Stops this handle's server and waits for it (running requests are
 * cancelled; at most 10 s for the workers). True when it stopped cleanly;
 * false when it left a worker running, failed, or there was none. */
OSTRELDB_API bool ostreldb_stop_serving(ostreldb_engine* engine);

/* True while this handle's server listens. */
OSTRELDB_API bool ostreldb_is_serving(ostreldb_engine* engine);

/* The reason the last ostreldb_serve failed (an error name), "" when it did
 * not. Never NULL. */
OSTRELDB_API const char* ostreldb_serve_error(void);

/* Remote servers: a connection to another OstrelDB server, used like the
 * local engine. The reason of a failed remote call is kept per thread in
 * ostreldb_remote_error(), not in ostreldb_last_error(). A connection is
 * used by one thread at a time. */
typedef struct ostreldb_remote ostreldb_remote;

/* Connects to a server. `url` is "tcp://host:port", "ws://host:port/path",
 * "wss://host:port/path" (TLS; the server's certificate must verify against
 * the system trust store, or the store SSL_CERT_FILE names, and name the
 * host) or the path of a Unix socket (at most 103 bytes). Hosts are IP
 * literals or localhost. With a non-empty `user` the connection logs in
 * (`auth_database` null or "" means the server's default database; user
 * and password cross the network in clear over tcp:// and ws://). Every
 * read waits at most 30 s. Null on failure, for example with
 * "ConnectionRefused", "InvalidAddress", "InvalidPort", "PathTooLong",
 * "CertificateVerificationFailed" or "AuthenticationFailed". */
OSTRELDB_API ostreldb_remote* ostreldb_remote_open(const char* url, const char* user, const char* password,
                                                   const char* auth_database);

/* Runs one Gremlin script on `database` ("" or null: the server's default)
 * and answers the same JSON text ostreldb_query gives: an array of the
 * results, or one bare value for a script ending in an aggregate. A script
 * the server refuses answers ["ERROR:<name>"]; a result larger than the
 * server's page answers ["ERROR:ResultTruncated"]. Null, with the reason,
 * when the connection or the reply fails ("ReadFailed", "EndOfStream",
 * "BadMagic", "MalformedBinary", ...); the caller then closes the
 * connection and opens a new one. Null without a reason for a null
 * connection. */
OSTRELDB_API char* ostreldb_remote_query(ostreldb_remote* remote, const char* database, const char* script);

/* Runs one administration command (as for ostreldb_admin_command) and
 * answers the server's final JSON status reply. Null with "RemoteError"
 * when the server refused it, "NoReply" when no reply came. */
OSTRELDB_API char* ostreldb_remote_admin(ostreldb_remote* remote, const char* command_json);

/* Closes the connection and frees it; null is harmless. */
OSTRELDB_API void ostreldb_remote_close(ostreldb_remote* remote);

/* The reason of this thread's last failed remote call (at most 96 bytes),
 * "" when it did not fail. Never NULL. */
OSTRELDB_API const char* ostreldb_remote_error(void);

/* Offline administration: these work on a data directory that no engine
 * has open, without an engine handle, and log nothing themselves. */

/* Deletes the database `name` (one plain directory name under `data_dir`)
 * with its whole directory. A name that holds no database yet is created
 * as an empty database and deleted again. Returns
 *    0  deleted
 *   -1  the path could not be built: a null argument, or a name that is not
 *       one plain directory name ("../x", "a/b", "", "..")
 *   -3  the database could not be opened (nothing was deleted)
 *   -7  out of memory
 *   -8  the directory tree could not be removed */
OSTRELDB_API int ostreldb_admin_delete_database(const char* data_dir, const char* name);

/* The names of the directories directly under `data_dir`, in the order the
 * directory listing gives them, as a minified JSON array of strings (a name
 * that is not valid UTF-8 is written as an array of its byte values).
 * Release the text with ostreldb_free; NULL on failure. */
OSTRELDB_API char* ostreldb_admin_list_databases(const char* data_dir);

#ifdef __cplusplus
}
#endif

#endif /* OSTRELDB_H */
