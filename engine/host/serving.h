#pragma once
// The network server registration behind the serving C functions
// (ostreldb_serve and friends): at most one server in the process, owned
// by the handle that started it.
//
// Thread safety: every function may be called from any thread.

#include <optional>

struct ostreldb_engine;

namespace ostrel {

// Stops the server of this handle: none when no server is registered for
// it, else whether it stopped cleanly (no worker left running). For
// ostreldb_close, which must not close databases a worker may still use.
std::optional<bool> stopServingHandle(ostreldb_engine* handle);

}  // namespace ostrel
