/* The query functions through the shared library, from a plain C program:
 * argv[1] is a directory it may write in. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"
#include "ostreldb.h"

/* The length test has to come first: a suffix of 5 characters against a text of 3 is refused
   before the subtraction, which would otherwise wrap round and point outside the text. */
static int endsWith(const char* text, const char* suffix) {
  size_t length = strlen(text);
  size_t suffixLength = strlen(suffix);
  return length >= suffixLength && strcmp(text + length - suffixLength, suffix) == 0;
}

/* Counts calls of the observer; main expects it to stay at 0. */
static int observed = 0;
static void observe(const char* tool, const char* database, const char* script, bool writes) {
  (void)tool;
  (void)database;
  (void)script;
  (void)writes;
  ++observed;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <scratch directory>\n", argv[0]);
    return 2;
  }
  char data[2048];
  snprintf(data, sizeof data, "%s/query_entry_XXXXXX", argv[1]);
  if (mkdtemp(data) == NULL) {
    perror("mkdtemp");
    return 2;
  }

  /* Freeing null must be accepted, because EXPECT_ANSWER frees its answer even when that answer is
     null. */
  ostreldb_free(NULL);
  CHECK(ostreldb_query(NULL, "people", "g.V().count()") == NULL);
  CHECK(!ostreldb_execute(NULL, "people", "g.V().count()"));

  ostreldb_engine* engine = ostreldb_init(data, 64u << 20);
  CHECK(engine != NULL);
  if (engine == NULL) return 1;

  /* A read-only call never creates a database. */
  EXPECT_ANSWER(ostreldb_query_readonly(engine, "people", "g.V().count()"), "(null)");
  /* A null answer means the script never ran, and the reason is in the last error. A script that
     fails in a selected database answers an error array instead, as further down. */
  CHECK(strcmp(ostreldb_last_error(), "DatabaseNotFound") == 0);

  /* Naming a database creates it. */
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().count()"), "0");
  /* The same read-only call that failed above now succeeds, since the writable call before it
     created the database. */
  EXPECT_ANSWER(ostreldb_query_readonly(engine, "people", "g.V().count()"), "0");
  /* A lone count answers as a bare number, but a list keeps its brackets. An empty fold and a
     traversal without results both answer []. */
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().fold()"), "[]");
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V()"), "[]");
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.inject(3, 1, 2).order()"), "[1,2,3]");
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.inject(3, 1, 2).count()"), "3");
  /* A single folded list is the whole answer and is not wrapped in a second pair of brackets. */
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.inject('ann').fold()"), "[\"ann\"]");

  /* A write, and the reads that see it. */
  char* added = ostreldb_query(engine, "people", "g.addV('person').property('name','ann')");
  /* The new id is not known in advance, so only the text around it is compared: the 7 characters
     that open the answer here, and the ending after the id below. */
  CHECK(added != NULL && strncmp(added, "[{\"id\":", 7) == 0);
  CHECK(added != NULL && endsWith(added, ",\"label\":\"person\",\"properties\":{\"name\":\"ann\"}}]"));
  ostreldb_free(added);
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().count()"), "1");
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().hasLabel('person').values('name')"), "[\"ann\"]");
  EXPECT_ANSWER(ostreldb_query_readonly(engine, "people", "g.V().hasLabel('person').values('name')"), "[\"ann\"]");

  /* Failures of the script answer the error array. */
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V(.count()"), "[\"ERROR:UnexpectedToken\"]");
  CHECK(strcmp(ostreldb_last_error(), "UnexpectedToken") == 0);
  /* Positions count from 0: in g.V(.count() the characters g . V ( take 0 to 3, so the unexpected
     dot is at 4. */
  CHECK(strcmp(ostreldb_last_error_detail(), "UnexpectedToken at position 4: '.'") == 0);
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().outt()"), "[\"ERROR:UnrecognizedGremlinStep\"]");
  /* For an unknown step the position is the start of its name: g.V(). fills 0 to 5, so outt begins
     at 6. */
  CHECK(strcmp(ostreldb_last_error_detail(), "UnrecognizedGremlinStep at position 6: no step named 'outt'") == 0);
  /* Only g is a source: this deletes nothing. */
  EXPECT_ANSWER(ostreldb_query(engine, "people", "x.V().drop()"), "[\"ERROR:UnexpectedToken\"]");
  CHECK(strcmp(ostreldb_last_error_detail(), "UnexpectedToken at position 0: a traversal starts with g, not 'x'") ==
        0);
  /* The count is still 1, so the refused drop did not touch the vertex added earlier. */
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().count()"), "1");
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().has('name', P.regex('a.*'))"),
                "[\"ERROR:UnrecognizedGremlinStep\"]");
  /* The position is that of the predicate's name, after the P. prefix: P is at 18, the dot at 19
     and regex starts at 20. */
  CHECK(strcmp(ostreldb_last_error_detail(), "UnrecognizedGremlinStep at position 20: no predicate named 'regex'") ==
        0);
  /* A null id matches no vertex and is not an error, whereas an injected null is a value and
     appears in the answer. */
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V(null)"), "[]");
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.inject(null)"), "[null]");
  EXPECT_ANSWER(ostreldb_query_readonly(engine, "people", "g.addV('person').property('name','ann')"),
                "[\"ERROR:ReadOnlySession\"]");
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().count()"), "1"); /* the refused write left nothing */
  /* An empty label or property key is refused by name and step; a read of one finds nothing. */
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.addV('')"), "[\"ERROR:EmptyLabel\"]");
  CHECK(strcmp(ostreldb_last_error(), "EmptyLabel") == 0);
  /* The position names the step that was given the empty text, not the argument: addV starts at 2
     here, and property starts at 6 in the next case. */
  CHECK(strcmp(ostreldb_last_error_detail(),
               "EmptyLabel at position 2: addV() gives an empty label; labels are never empty") == 0);
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().property('', 1)"), "[\"ERROR:EmptyPropertyKey\"]");
  CHECK(strcmp(ostreldb_last_error_detail(),
               "EmptyPropertyKey at position 6: property() gives an empty property key; property keys are never "
               "empty") == 0);
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().hasLabel('')"), "[]");
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().values('')"), "[]");
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().count()"), "1");
  /* explain answers its report as an array of strings, one for each line, in place of the
     traversal's own result of 1. */
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.inject(1).explain()"),
                "[\"0: inject(1)\",\"engine: legacy (fallback)\","
                "\"logical 0: unsupported_step none->unknown source-step=0\","
                "\"fallback: unsupported step: inject\"]");

  /* A name that is not one plain directory name is refused. */
  EXPECT_ANSWER(ostreldb_query(engine, "../escape", "g.V().count()"), "(null)");
  /* Only the presence of an error name is checked, so this test does not depend on which name is
     used. */
  CHECK(strcmp(ostreldb_last_error(), "") != 0);
  CHECK(!ostreldb_execute(engine, "../escape", "g.V().count()"));

  /* The execute call reports success or failure only, so there is no answer text to free, even for
     a script that yields a value. */
  CHECK(ostreldb_execute(engine, "people", "g.inject(1)"));
  CHECK(!ostreldb_execute(engine, "people", "g.inject("));

  /* Text that is not JSON still gets a reply, which carries an error status and must be freed.
     Only the null engine below gets no reply at all. */
  char* reply = ostreldb_document(engine, "people", "not json");
  CHECK(reply != NULL && strstr(reply, "\"status\":\"error\"") != NULL);
  ostreldb_free(reply);
  CHECK(ostreldb_document(NULL, "people", "{}") == NULL);

  /* Setting and then clearing the observer must not call it, and no assistant tool runs in
     between, so the count is still 0. */
  ostreldb_mcp_set_activity_observer(observe);
  ostreldb_mcp_set_activity_observer(NULL);
  CHECK(observed == 0);

  ostreldb_close(engine);
  /* The exit status is only 0 or 1; the number of failed checks goes to stderr. */
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
