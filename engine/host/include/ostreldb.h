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

#ifdef __cplusplus
}
#endif

#endif /* OSTRELDB_H */
