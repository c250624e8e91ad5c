/* The checks the plain C test programs share: each failed check prints its
 * place and counts; main returns the count. */
#ifndef OSTREL_TESTS_C_CHECK_H
#define OSTREL_TESTS_C_CHECK_H

#include <stdio.h>
#include <string.h>

#include "ostreldb.h"

static int failures = 0;

#define CHECK(condition)                                                            \
  do {                                                                              \
    if (!(condition)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                   \
    }                                                                               \
  } while (0)

/* Compares a whole text the engine returned, then frees it; "(null)" stands
 * for a null answer. */
static inline void expectAnswer(const char* file, int line, char* answer, const char* expected) {
  const char* got = answer ? answer : "(null)";
  if (strcmp(got, expected) != 0) {
    fprintf(stderr, "%s:%d: answer %s, expected %s\n", file, line, got, expected);
    ++failures;
  }
  ostreldb_free(answer);
}
#define EXPECT_ANSWER(answer, expected) expectAnswer(__FILE__, __LINE__, (answer), (expected))

#endif
