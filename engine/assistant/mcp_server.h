#pragma once
// The one assistant server of the process: its state, its thread and the C
// functions that start and stop it (ostreldb_mcp_*). The server belongs to
// the engine handle that started it; ostreldb_close stops it before any
// database closes.
//
// Thread safety: start and stop are serialised by one lock and are safe
// against each other from any threads; is_running and error read without
// it.

#include "engine/assistant/text_extractor.h"
#include "engine/host/include/ostreldb.h"
