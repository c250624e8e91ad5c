/* A host that starts the assistant server and returns from main without
 * stopping it or closing its engine must still end: argv[1] is a directory
 * it may write in. The test fails by never ending. */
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

/* Kept in a global: the engine the host never closes stays reachable. */
static ostreldb_engine* engine = NULL;

static uint16_t freePort(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (struct sockaddr*)&address, sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, (struct sockaddr*)&address, &size);
  close(fd);
  return ntohs(address.sin_port);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <scratch directory>\n", argv[0]);
    return 2;
  }
  char data[2048];
  snprintf(data, sizeof data, "%s/mcp_exit_XXXXXX", argv[1]);
  if (mkdtemp(data) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  engine = ostreldb_init(data, 64u << 20);
  CHECK(engine != NULL);
  if (engine == NULL) return 1;
  CHECK(ostreldb_mcp_start(engine, "brain", "", "", freePort(), "c-program-token-0123") == 0);
  CHECK(ostreldb_mcp_is_running(engine));
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
