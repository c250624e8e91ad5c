/* The JSON form of vertices and edges in query answers, through the shared
 * library from a plain C program: a vertex carries its property map
 * wherever it appears in an answer; an edge is {id, label, inV, outV}.
 * argv[1] is a directory it may write in. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "c_check.h"
#include "ostreldb.h"

/* The answer of a script that yields one id, as its digits. */
static void idOf(ostreldb_engine* engine, const char* script, char* digits, size_t size) {
  char* answer = ostreldb_query(engine, "people", script);
  CHECK(answer != NULL && answer[0] == '[');
  snprintf(digits, size, "%s", answer != NULL ? answer + 1 : "");
  char* end = strchr(digits, ']');
  if (end != NULL) *end = '\0';
  ostreldb_free(answer);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <scratch directory>\n", argv[0]);
    return 2;
  }
  char data[2048];
  snprintf(data, sizeof data, "%s/vertex_json_XXXXXX", argv[1]);
  if (mkdtemp(data) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  ostreldb_engine* engine = ostreldb_init(data, 64u << 20);
  CHECK(engine != NULL);
  if (engine == NULL) return 1;

  CHECK(ostreldb_execute(engine, "people",
                         "g.addV('person').property('name','ada').property('born',1815)"
                         ".property('score',2.5).property('active',true)"));
  CHECK(ostreldb_execute(engine, "people", "g.addV('person').property('name','bob')"));
  CHECK(ostreldb_execute(engine, "people", "g.addV('place')"));
  CHECK(ostreldb_execute(engine, "people",
                         "g.V().has('name','ada').addE('knows').to(__.V().has('name','bob')).property('since',1833)"));

  char ada[64], bob[64], place[64], knows[64];
  idOf(engine, "g.V().has('name','ada').id()", ada, sizeof ada);
  idOf(engine, "g.V().has('name','bob').id()", bob, sizeof bob);
  idOf(engine, "g.V().hasLabel('place').id()", place, sizeof place);
  idOf(engine, "g.E().id()", knows, sizeof knows);

  char adaJson[256], bobJson[256], placeJson[256], knowsJson[256];
  snprintf(adaJson, sizeof adaJson,
           "{\"id\":%s,\"label\":\"person\",\"properties\":{\"name\":\"ada\",\"born\":1815,\"score\":2.5,"
           "\"active\":true}}",
           ada);
  snprintf(bobJson, sizeof bobJson, "{\"id\":%s,\"label\":\"person\",\"properties\":{\"name\":\"bob\"}}", bob);
  snprintf(placeJson, sizeof placeJson, "{\"id\":%s,\"label\":\"place\",\"properties\":{}}", place);
  snprintf(knowsJson, sizeof knowsJson, "{\"id\":%s,\"label\":\"knows\",\"inV\":%s,\"outV\":%s}", knows, bob, ada);

  struct Case {
    const char* script;
    const char* format; /* the answer, with %1$s ada, %2$s bob, %3$s the place, %4$s the edge */
  } cases[] = {
      {"g.V().has('name','ada')", "[%1$s]"},
      {"g.V().has('name','bob')", "[%2$s]"},
      {"g.V().hasLabel('place')", "[%3$s]"},
      {"g.V().hasLabel('person').order().by('name').fold()", "[%1$s,%2$s]"},
      {"g.V().has('name','ada').out('knows').path()", "[[%1$s,%2$s]]"},
      {"g.V().has('name','ada').project('who','n').by().by('name')", "[{\"who\":%1$s,\"n\":\"ada\"}]"},
      {"g.E()", "[%4$s]"},
      {"g.V().has('name','bob').valueMap()", "[{\"name\":[\"bob\"]}]"},
      {"g.V().has('name','bob').values('name')", "[\"bob\"]"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char expected[1024];
    snprintf(expected, sizeof expected, cases[i].format, adaJson, bobJson, placeJson, knowsJson);
    EXPECT_ANSWER(ostreldb_query(engine, "people", cases[i].script), expected);
  }

  /* A read-only call answers the same form. */
  char expected[512];
  snprintf(expected, sizeof expected, "[%s]", bobJson);
  EXPECT_ANSWER(ostreldb_query_readonly(engine, "people", "g.V().has('name','bob')"), expected);

  /* A vertex written by the script itself carries what the script set. */
  char* added = ostreldb_query(engine, "people", "g.addV('city').property('name','Turin')");
  CHECK(added != NULL && strstr(added, ",\"label\":\"city\",\"properties\":{\"name\":\"Turin\"}}]") != NULL);
  ostreldb_free(added);

  /* A dropped vertex is not answered at all. */
  EXPECT_ANSWER(ostreldb_query(engine, "people", "g.V().hasLabel('city').drop()"), "[]");

  ostreldb_close(engine);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
