#pragma once
// How the memory tools take a memory's name. A name is one text to a
// reader whatever Unicode form it came in: "Café" with a precomposed é
// (NFC) and with an e and a combining accent (NFD) name one memory.
//
// New memories are stored under the NFC form of their name, so that the
// brain's index on names finds them by one key and every program that
// reads the brain sees one spelling. A memory an older program stored in
// another form keeps its stored name (renaming it would change what other
// readers of the brain find); a name given in any canonically equivalent
// form finds it, and a save of such a form updates it rather than
// making a twin. Where the exact bytes given are a stored name (twins an
// older program made), they find their own memory.
//
// Thread safety: runs on the caller's thread; no state of its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/assistant/mcp_context.h"
#include "engine/base/error.h"
#include "engine/documents/document_json.h"

namespace ostrel {

// The forms of a name a lookup tries, in order, each once: as given, its
// NFC form, its NFD form. One form for ASCII text.
std::vector<std::string> memoryNameForms(std::string_view name);

// The name under which the memory a caller means by `name` is stored: the
// given name when a memory vertex carries it, else the name of the memory
// whose name is canonically equivalent, else `name` in NFC (what a new
// memory is stored under). Asks the catalogue when it is current, else
// looks each form up in the brain.
Result<std::string> storedMemoryName(const BrainHooks& hooks, std::string_view database, std::string_view name);

// A memory name a tool was given in another form than it stored it under.
struct RenamedMemory {
  std::string given, stored;
  bool existing = false;  // false: a new memory's name in NFC
};

// A memory tool's arguments with every memory name in them replaced by
// storedMemoryName: "name" (and, for the relation tools, "source" and
// "target"); for memory_save_batch the names of its entities (objects or
// JSON texts of objects) and the ends of its relations. `renamed` lists
// the names that changed. Types ("type" of the saves and of memory_list)
// and relations ("relation") are put in NFC, as they are stored and
// compared; the tools find one an older program stored in another form by
// each of its forms. Other tools' arguments, and those whose names, types
// and relations are all ASCII (one form), are not copied: `arguments` is
// then none.
struct StoredNames {
  std::optional<Json> arguments;  // none: the arguments as given
  std::vector<RenamedMemory> renamed;
};
Result<StoredNames> withStoredMemoryNames(const BrainHooks& hooks, std::string_view database, std::string_view tool,
                                          const Json& arguments);

// The clause a save's answer adds when names were given in another form
// than stored ("" when none were), e.g. "; a name given in another Unicode
// form was taken as 'Café' (the existing memory)".
std::string renamedMemoriesClause(const std::vector<RenamedMemory>& renamed);

}  // namespace ostrel
