/* Keeps the shared library's link line non-empty: the C functions
 * themselves live in the engine archive, linked whole. */
#include "ostreldb.h"
