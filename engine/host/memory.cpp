/*
 * Releases text with the C runtime's free, so it must come from malloc.
 */
#include <cstdlib>

#include "engine/host/include/ostreldb.h"

extern "C" void ostreldb_free(char* text) { std::free(text); }
