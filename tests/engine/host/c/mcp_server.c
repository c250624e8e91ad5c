/* The assistant server's C functions through the shared library, from a
 * plain C program: argv[1] is a directory it may write in. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "c_check.h"
#include "ostreldb.h"

/* At 20 characters this token is accepted by the starts below, while the five-character one is
   refused. */
static const char* kToken = "c-program-token-0123";

/* A loopback port nothing listens on right now. */
static uint16_t freePort(void) {
  /* The zeroed address leaves sin_port at 0, so bind lets the system choose a port and getsockname
     reads the choice back. */
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&address, sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, (struct sockaddr*)&address, &size);
  /* The probe socket must be closed before the port is handed on, or it would still hold the port
     the server needs to bind. */
  close(fd);
  return ntohs(address.sin_port);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <scratch directory>\n", argv[0]);
    return 2;
  }
  char data[2048];
  snprintf(data, sizeof data, "%s/mcp_server_XXXXXX", argv[1]);
  if (mkdtemp(data) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  ostreldb_engine* engine = ostreldb_init(data, 64u << 20);
  CHECK(engine != NULL);
  if (engine == NULL) return 1;
  const uint16_t port = freePort();

  /* A null engine and a short token both answer 2. */
  CHECK(ostreldb_mcp_start(NULL, "brain", "", "", port, kToken) == 2);
  CHECK(ostreldb_mcp_start(engine, "brain", "", "", port, "short") == 2);
  CHECK(!ostreldb_mcp_stop(NULL));
  CHECK(!ostreldb_mcp_is_running(NULL));

  ostreldb_mcp_set_workspace("C program");
  CHECK(ostreldb_mcp_start(engine, "brain", "people\nplaces", "", port, kToken) == 0);
  CHECK(strcmp(ostreldb_mcp_error(), "") == 0);
  CHECK(ostreldb_mcp_is_running(engine));
  /* A second start on the same engine answers 1 and leaves the first server running, which is why
     the stop that follows still returns true. */
  CHECK(ostreldb_mcp_start(engine, "brain", "", "", port, kToken) == 1);
  CHECK(ostreldb_mcp_stop(engine));
  CHECK(!ostreldb_mcp_is_running(engine));

  /* ostreldb_close stops a running server. */
  CHECK(ostreldb_mcp_start(engine, "brain", "", "", port, kToken) == 0);
  /* The start just above used the same port again, so the earlier stop must have released it. */
  ostreldb_close(engine);

  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
