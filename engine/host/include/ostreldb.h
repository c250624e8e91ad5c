/* OstrelDB: the engine's C interface.
 *
 * Texts are NUL-terminated UTF-8. A text the engine returns is allocated by
 * the engine and released by the caller with ostreldb_free. A failed call
 * returns null (or a non-zero code) and leaves its reason in the last-error
 * text. */
#ifndef OSTRELDB_H
#define OSTRELDB_H

#ifdef __cplusplus
extern "C" {
#endif

#define OSTRELDB_API __attribute__((visibility("default")))

/* Releases a text the engine returned; null is harmless. */
OSTRELDB_API void ostreldb_free(char* text);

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
