#pragma once
// The host's text extractor for files the engine cannot read itself (PDF),
// registered with ostreldb_mcp_set_text_extractor: one process-wide slot,
// apart from the server's state, so the document tools read it without
// the server's thread and lock.
//
// Thread safety: an atomic slot; set and read from any thread.

#include "engine/host/include/ostreldb.h"

namespace ostrel {

// The registered extractor, or null.
ostreldb_text_extractor textExtractor() noexcept;

}  // namespace ostrel
