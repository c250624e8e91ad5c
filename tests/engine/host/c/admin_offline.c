/* The offline administration functions through the shared library, from a
 * plain C program: argv[1] is a directory it may write in. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "c_check.h"
#include "ostreldb.h"

static int exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <scratch directory>\n", argv[0]);
    return 2;
  }
  char data[2048];
  snprintf(data, sizeof data, "%s/admin_offline_XXXXXX", argv[1]);
  if (mkdtemp(data) == NULL) {
    perror("mkdtemp");
    return 2;
  }
  char path[4096];

  char* listed = ostreldb_admin_list_databases(data);
  CHECK(listed != NULL && strcmp(listed, "[]") == 0);
  ostreldb_free(listed);

  snprintf(path, sizeof path, "%s/alpha", data);
  CHECK(mkdir(path, 0777) == 0);
  snprintf(path, sizeof path, "%s/notes.txt", data);
  FILE* notes = fopen(path, "w");
  CHECK(notes != NULL);
  if (notes) fclose(notes);

  /* Only directories are listed. */
  listed = ostreldb_admin_list_databases(data);
  CHECK(listed != NULL && strcmp(listed, "[\"alpha\"]") == 0);
  ostreldb_free(listed);

  /* Names that would leave the data directory, and missing arguments. */
  CHECK(ostreldb_admin_delete_database(data, "../x") == -1);
  CHECK(ostreldb_admin_delete_database(data, "a/b") == -1);
  CHECK(ostreldb_admin_delete_database(data, "..") == -1);
  CHECK(ostreldb_admin_delete_database(data, "") == -1);
  CHECK(ostreldb_admin_delete_database(NULL, "alpha") == -1);
  CHECK(ostreldb_admin_delete_database(data, NULL) == -1);
  CHECK(exists(data));

  /* An empty directory and a name without a directory are both deleted. */
  CHECK(ostreldb_admin_delete_database(data, "alpha") == 0);
  snprintf(path, sizeof path, "%s/alpha", data);
  CHECK(!exists(path));
  CHECK(ostreldb_admin_delete_database(data, "gamma") == 0);
  snprintf(path, sizeof path, "%s/gamma", data);
  CHECK(!exists(path));

  /* A database that cannot be opened is left alone. */
  snprintf(path, sizeof path, "%s/broken", data);
  CHECK(mkdir(path, 0777) == 0);
  snprintf(path, sizeof path, "%s/broken/data.mdb", data);
  FILE* junk = fopen(path, "w");
  CHECK(junk != NULL);
  if (junk) {
    fputs("not an LMDB environment", junk);
    fclose(junk);
  }
  CHECK(ostreldb_admin_delete_database(data, "broken") == -3);
  CHECK(exists(path));

  /* A data directory that does not exist. */
  snprintf(path, sizeof path, "%s/missing", data);
  CHECK(ostreldb_admin_list_databases(path) == NULL);
  CHECK(ostreldb_admin_delete_database(path, "x") == -3);

  snprintf(path, sizeof path, "%s/broken/data.mdb", data);
  unlink(path);
  snprintf(path, sizeof path, "%s/broken", data);
  rmdir(path);
  snprintf(path, sizeof path, "%s/notes.txt", data);
  unlink(path);
  rmdir(data);

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
