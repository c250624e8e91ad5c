/* The host's choice of log level and sink through the shared library, from
 * a plain C program: argv[1] is a directory it may write in. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "c_check.h"
#include "ostreldb.h"

typedef struct {
  int lines;
  int infos;
  int warnings;
  int refusals; /* errors about a database name that cannot be selected */
} Seen;

static void collect(int level, const char* line, void* context) {
  Seen* seen = (Seen*)context;
  ++seen->lines;
  if (level == OSTRELDB_LOG_INFO) ++seen->infos;
  if (level == OSTRELDB_LOG_WARNING) ++seen->warnings;
  if (strstr(line, "switchDatabase failed") != NULL) ++seen->refusals;
  if (strchr(line, '\n') != NULL) ++seen->lines; /* a line feed in a line counts as a second line */
}

/* Each call logs an info line, and the refused name the same error line. */
static void runQueries(ostreldb_engine* engine, int count) {
  for (int i = 0; i < count; ++i) {
    CHECK(ostreldb_execute(engine, "people", "g.V().count()"));
    CHECK(!ostreldb_execute(engine, "a/b", "g.V().count()"));
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <scratch directory>\n", argv[0]);
    return 2;
  }
  char data[2048];
  snprintf(data, sizeof data, "%s/log_levels_XXXXXX", argv[1]);
  if (mkdtemp(data) == NULL) {
    perror("mkdtemp");
    return 2;
  }

  /* Levels outside the three are refused and change nothing. */
  CHECK(!ostreldb_set_log(3, NULL, NULL, -1));
  CHECK(strcmp(ostreldb_last_error(), "InvalidArgument") == 0);
  CHECK(!ostreldb_set_log(-1, NULL, NULL, -1));

  Seen seen = {0, 0, 0, 0};
  CHECK(ostreldb_set_log(OSTRELDB_LOG_WARNING, collect, &seen, -1));
  ostreldb_engine* engine = ostreldb_init(data, 1u << 26);
  CHECK(engine != NULL);
  CHECK(ostreldb_execute(engine, "people", "g.addV('person')"));

  /* Warnings and errors: no info line for each call, and the same refusal
   * of twenty calls is said once. */
  runQueries(engine, 20);
  CHECK(seen.infos == 0);
  CHECK(seen.refusals == 1);

  /* Errors only: the refusal once more (each setting starts afresh), and
   * nothing else. */
  seen = (Seen){0, 0, 0, 0};
  CHECK(ostreldb_set_log(OSTRELDB_LOG_ERROR, collect, &seen, -1));
  runQueries(engine, 5);
  CHECK(seen.lines == 1 && seen.refusals == 1);

  /* Info on request: every call is reported, the refusal once. */
  seen = (Seen){0, 0, 0, 0};
  CHECK(ostreldb_set_log(OSTRELDB_LOG_INFO, collect, &seen, -1));
  runQueries(engine, 3);
  CHECK(seen.infos >= 3);
  CHECK(seen.refusals == 1);

  /* A descriptor: whole lines, each ended by a line feed. */
  int pipeEnds[2];
  CHECK(pipe(pipeEnds) == 0);
  CHECK(ostreldb_set_log(OSTRELDB_LOG_WARNING, NULL, NULL, pipeEnds[1]));
  runQueries(engine, 4);
  CHECK(ostreldb_set_log(OSTRELDB_LOG_ERROR, NULL, NULL, -1));
  close(pipeEnds[1]);
  char text[4096];
  size_t length = 0;
  ssize_t n;
  while (length < sizeof text - 1 && (n = read(pipeEnds[0], text + length, sizeof text - 1 - length)) > 0) {
    length += (size_t)n;
  }
  text[length] = '\0';
  close(pipeEnds[0]);
  const char* first = strstr(text, "error (ffi): FFI switchDatabase failed");
  CHECK(first != NULL);
  CHECK(first != NULL && strstr(first + strlen("error (ffi): FFI switchDatabase failed"), "switchDatabase failed") == NULL);
  CHECK(length > 0 && text[length - 1] == '\n');

  ostreldb_close(engine);
  CHECK(ostreldb_set_log(OSTRELDB_LOG_WARNING, NULL, NULL, -1));
  char command[4200];
  snprintf(command, sizeof command, "rm -rf '%s'", data);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", data);
  return failures;
}
