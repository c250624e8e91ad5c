/* The remote functions through the shared library, from a plain C program:
 * the engine serves itself on a Unix socket (and a free TCP port) and
 * browses itself as a remote server. argv[1] is a directory it may write
 * in. */
#define _XOPEN_SOURCE 700
#include <ftw.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "c_check.h"
#include "ostreldb.h"

static int removeEntry(const char* path, const struct stat* status, int kind, struct FTW* walk) {
  (void)status;
  (void)kind;
  (void)walk;
  return remove(path);
}

/* A TCP port nothing listens on right now. */
static uint16_t freePort(void) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(probe, (struct sockaddr*)&address, sizeof address) != 0 ||
      getsockname(probe, (struct sockaddr*)&address, &length) != 0) {
    close(probe);
    return 0;
  }
  close(probe);
  return ntohs(address.sin_port);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  char folder[4096];
  char data[4200];
  char socketPath[4200];
  snprintf(folder, sizeof folder, "%s/remote_c_XXXXXX", argv[1]);
  if (mkdtemp(folder) == NULL) return 2;
  snprintf(data, sizeof data, "%s/data", folder);
  snprintf(socketPath, sizeof socketPath, "%s/s.sock", folder);
  if (strlen(socketPath) > 103) {
    fprintf(stderr, "socket path too long for this check: %s\n", socketPath);
    return 0;
  }

  ostreldb_engine* engine = ostreldb_init(data, 64u << 20);
  CHECK(engine != NULL);
  int served = 3;
  for (int attempt = 0; attempt < 5 && served == 3; ++attempt) {
    served = ostreldb_serve(engine, "main", "127.0.0.1", freePort(), socketPath);
  }
  CHECK(served == 0);

  ostreldb_remote* remote = ostreldb_remote_open(socketPath, NULL, NULL, NULL);
  CHECK(remote != NULL);
  CHECK(strcmp(ostreldb_remote_error(), "") == 0);
  EXPECT_ANSWER(ostreldb_remote_query(remote, "main", "g.addV('person').count()"), "1");
  EXPECT_ANSWER(ostreldb_remote_query(remote, "", "g.V().count()"), "1");
  EXPECT_ANSWER(ostreldb_remote_query(remote, "main", "g.V().label()"), "[\"person\"]");
  EXPECT_ANSWER(ostreldb_remote_query(remote, "main", "g.V("), "[\"ERROR:UnexpectedToken\"]");
  /* A vertex comes back from the server with its property map, as the
   * local call answers it. */
  CHECK(ostreldb_execute(engine, "main", "g.addV('city').property('name','Turin').property('founded',-28)"));
  char* local = ostreldb_query(engine, "main", "g.V().hasLabel('city')");
  CHECK(local != NULL && strstr(local, "\"label\":\"city\",\"properties\":{\"name\":\"Turin\",\"founded\":-28}}") != NULL);
  if (local != NULL) EXPECT_ANSWER(ostreldb_remote_query(remote, "main", "g.V().hasLabel('city')"), local);
  ostreldb_free(local);
  EXPECT_ANSWER(ostreldb_remote_admin(remote, "{\"add_database\":{\"db_name\":\"sales\"}}"),
              "{\"status\":\"ok\",\"message\":\"Database initialized\"}");
  ostreldb_remote_close(remote);

  /* Failures leave their name in this thread's text. */
  CHECK(ostreldb_remote_open("tcp://127.0.0.1:65536", NULL, NULL, NULL) == NULL);
  CHECK(strcmp(ostreldb_remote_error(), "InvalidPort") == 0);
  char longPath[200];
  memset(longPath, 'p', 104);
  longPath[104] = '\0';
  CHECK(ostreldb_remote_open(longPath, NULL, NULL, NULL) == NULL);
  CHECK(strcmp(ostreldb_remote_error(), "PathTooLong") == 0);
  CHECK(ostreldb_remote_query(NULL, "main", "g.V()") == NULL);
  CHECK(strcmp(ostreldb_remote_error(), "PathTooLong") == 0);
  ostreldb_remote_close(NULL);

  CHECK(ostreldb_stop_serving(engine));
  ostreldb_close(engine);
  if (nftw(folder, removeEntry, 16, FTW_DEPTH | FTW_PHYS) != 0) fprintf(stderr, "could not remove %s\n", folder);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
