/*
 * Answers the assistant's document tools: runRagTool picks a handler by name, and the status and
 * listing handlers live here. Both compare what the graph has stored with what the folders and
 * memory notes hold now, giving each document a status such as "new", "changed" or "ingested". The
 * listing loads the stored records first, then strikes off every one it meets on disk or in
 * memory, so what is left over can be reported as "gone". Files are compared by size and
 * modification time, memory notes by content hash.
 */
#include "engine/assistant/document_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "engine/assistant/concept_index.h"
#include "engine/assistant/document_text.h"
#include "engine/assistant/knowledge_writes.h"
#include "engine/assistant/mcp_replies.h"
#include "engine/assistant/memory_store.h"
#include "engine/base/utf8.h"

namespace ostrel {
namespace {

constexpr std::string_view kLightPrefix = "light\t";
constexpr std::string_view kMemoryPrefix = "memory:";
constexpr std::size_t kListedFileLimit = 2000;
constexpr std::size_t kMemoryDocumentLimit = 2000;

// A failed query and an answer that holds no count both come back as errors, so callers need a
// single check.
Result<std::int64_t> count(RagCall& call, std::string_view script) {
  auto answer = runGremlinChecked(call.gremlin, script);
  if (!answer) return fail(answer.error());
  return countFromAnswer(*answer);
}

// A folder entry without its Light mark, and whether it had one.
std::pair<std::string_view, bool> folderEntry(std::string_view entry) {
  if (entry.size() >= kLightPrefix.size() && entry.starts_with(kLightPrefix)) {
    return {entry.substr(kLightPrefix.size()), true};
  }
  return {entry, false};
}

Json stringList(const std::vector<std::string_view>& items) {
  Json array = Json::array();
  for (std::string_view item : items) array.push_back(std::string(item));
  return array;
}

std::string_view lastComponent(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// For "/docs/a.md" this gives "/docs" and lastComponent gives "a.md". For "/a.md" the directory is
// empty, the same as for a path without a slash.
std::string_view directoryPart(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// `status` and `detail` are views that own nothing. They are set from string literals, which
// outlive the row; a view into a local string would dangle by the time the reply is built.
struct ListedDocument {
  std::string path;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::string_view status;
  std::string_view detail;
};

// State shared by the whole walk. The three maps are keyed by pid; the two unseen ones start with
// the stored paths and shrink as documents are found.
struct Listing {
  std::map<std::string, DocumentRecord> stored;
  std::map<std::string, std::string> unseenMemory;
  std::map<std::string, std::string> unseenFiles;
  std::vector<ListedDocument> rows;
  bool truncated = false;
};

struct DirCloser {
  DIR* dir;
  ~DirCloser() {
    if (dir != nullptr) ::closedir(dir);
  }
};

// Looks at every part, not just the file name: "a/.git/x.md" is hidden because of its middle part.
// The `end > at` test skips empty parts and keeps the index inside the string.
bool hasHiddenPart(std::string_view inside) {
  std::size_t at = 0;
  while (at <= inside.size()) {
    const auto end = std::min(inside.find_first_of("/\\", at), inside.size());
    if (end > at && inside[at] == '.') return true;
    at = end + 1;
  }
  return false;
}

// One file of a folder's tree; false once the listing is full.
bool listFile(Listing& listing, int dirFd, const char* name, std::string_view root, const std::string& inside,
              std::string_view detail) {
  // Returning true means "go on", not "listed": hidden and unsupported files are passed over
  // without using up the limit.
  if (hasHiddenPart(inside) || !isSupportedDocumentPath(inside)) return true;
  // Tested only once a listable file turns up, so exactly 2000 files are a complete listing and
  // the 2001st marks it truncated.
  if (listing.rows.size() >= kListedFileLimit) {
    listing.truncated = true;
    return false;
  }
  struct stat status {};
  // The file may have vanished since the directory was read; it is then skipped and its stored
  // record stays among the unseen ones.
  if (::fstatat(dirFd, name, &status, 0) != 0) return true;
  ListedDocument row;
  row.path = fmt::format("{}/{}", root, inside);
  // The pid comes from the full path, so the row must be joined exactly as the stored path was:
  // root "/docs" and inside "a/b.md" give "/docs/a/b.md".
  const std::string pid = documentPid(row.path);
  listing.unseenFiles.erase(pid);
  row.size = static_cast<std::int64_t>(status.st_size);
  row.modified = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  row.detail = detail;
  const auto stored = listing.stored.find(pid);
  if (stored == listing.stored.end()) {
    row.status = "new";
  } else if (stored->second.status == "ingesting") {
    // Checked before size and time, so a document whose ingestion is unfinished shows as
    // "ingesting" even if its file has changed since.
    row.status = "ingesting";
  } else if (stored->second.size == row.size && stored->second.modified == row.modified) {
    // The file is unchanged, but a record written under a lower schema number than kReadingSchema
    // is reported as "outdated".
    row.status = stored->second.schema < kReadingSchema ? "outdated" : "ingested";
  } else {
    row.status = "changed";
  }
  listing.rows.push_back(std::move(row));
  return true;
}

// Walks a directory depth first; false once the listing is full.
Result<bool> walkFolder(Listing& listing, int dirFd, std::string_view root, const std::string& prefix,
                        std::string_view detail) {
  // Takes ownership of `dirFd`. On success the DIR owns it and closedir closes it; on failure it
  // still belongs to this function and is closed by hand, after errno is saved because close may
  // overwrite it.
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    const int code = errno;
    ::close(dirFd);
    return fail(errorFromErrno(code));
  }
  DirCloser closer{dir};
  while (true) {
    // readdir returns null both at the end and on error, and only errno tells them apart, so it
    // must be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(errorFromErrno(errno));
      return true;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char kind = entry->d_type;
    // Some file systems do not report the type, so it is looked up without following links.
    // Anything neither directory nor regular file is labelled DT_LNK, which no branch below
    // handles.
    if (kind == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      kind = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
    }
    // Path relative to the chosen folder, which keeps dots in the folder's own path out of the
    // hidden test.
    const std::string inside = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
    if (kind == DT_DIR) {
      // Opened relative to the parent's descriptor and without following a link, so a directory
      // replaced by a link after readdir is not entered. The recursive call takes over `child`.
      const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return fail(errorFromErrno(errno));
      auto walked = walkFolder(listing, child, root, inside, detail);
      if (!walked) return walked;
      // A full listing unwinds through every level, so no further directory is opened.
      if (!*walked) return false;
    } else if (kind == DT_REG) {
      if (!listFile(listing, ::dirfd(dir), entry->d_name, root, inside, detail)) return false;
    }
  }
}

}  // namespace

RagCall makeRagCall(const RagContext& rag, const Json& arguments, const Clock& clock) {
  return RagCall{rag, arguments, ragToolContext(rag), clock};
}

// An error means the query failed; an empty optional means nothing is stored under this pid, or
// that the stored vertex could not be parsed.
Result<std::optional<DocumentRecord>> findDocumentByPid(NoteToolContext& context, std::string_view pid) {
  auto answer =
      runGremlinChecked(context, fmt::format("g.V().hasLabel('Document').has('pid', '{}').elementMap()", pid));
  if (!answer) return fail(answer.error());
  if (!answer->is_array() || answer->empty()) return std::optional<DocumentRecord>();
  return parseDocumentRecord(answer->front());
}

Result<std::vector<MemoryDocument>> listMemoryDocuments(RagCall& call) {
  std::vector<MemoryDocument> documents;
  // Without document words no note can qualify, so the graph is not queried at all.
  if (call.rag.documentWords.empty()) return documents;
  auto answer = runGremlinChecked(call.gremlin, "g.V().hasLabel('Root').elementMap('name')");
  if (!answer) return fail(answer.error());
  if (!answer->is_array()) return documents;
  for (const Json& element : *answer) {
    if (documents.size() >= kMemoryDocumentLimit) break;
    const auto id = objectInteger(element, "t.id");
    const auto name = objectString(element, "name");
    if (!id || !name || !nameHasWord(call.rag.documentWords, *name)) continue;
    auto body = readMemoryBody(call.rag.brain, call.rag.brainDatabase, *id);
    if (!body) return fail(body.error());
    // The same size, UTF-8 and blank tests as in readMemoryDocument, but here a note that fails
    // them is left out instead of ending the whole listing.
    if (!*body || (*body)->size() > kMemoryBodyLimit || !isValidUtf8(**body) ||
        (*body)->find_first_not_of(" \t\r\n") == std::string::npos) {
      continue;
    }
    MemoryDocument document;
    document.name = std::string(*name);
    document.path = memoryDocumentPath(*name);
    document.pid = documentPid(document.path);
    document.size = (*body)->size();
    // Notes are compared by this hash, as no modification time is read for them.
    document.hash = sha256Hex(**body);
    documents.push_back(std::move(document));
  }
  return documents;
}

// The order matters as it does for files: unfinished ingestion first, then content, then schema. A
// note with an equal hash and an older schema is "outdated", not "changed".
std::string_view memoryDocumentStatus(const std::optional<DocumentRecord>& stored, std::string_view hash) {
  if (!stored) return "new";
  if (stored->status == "ingesting") return "ingesting";
  if (stored->hash == hash) return stored->schema < kReadingSchema ? "outdated" : "ingested";
  return "changed";
}

// The counts are separate queries, and the first that fails ends the call, so a reply is never
// partly filled.
Result<ToolAnswer> ragStatus(RagCall& call) {
  auto documents = count(call, "g.V().hasLabel('Document').count()");
  if (!documents) return fail(documents.error());
  auto complete = count(call, "g.V().hasLabel('Document').has('status', 'complete').count()");
  if (!complete) return fail(complete.error());
  auto sections = count(call, "g.V().hasLabel('Section').count()");
  if (!sections) return fail(sections.error());
  auto concepts = count(call, "g.V().hasLabel('Concept').count()");
  if (!concepts) return fail(concepts.error());
  auto relations = count(call, "g.E().hasLabel('rag_related').count()");
  if (!relations) return fail(relations.error());

  std::vector<std::string_view> folders;
  std::vector<std::string_view> light;
  for (std::string_view entry : call.rag.folders) {
    const auto [path, isLight] = folderEntry(entry);
    folders.push_back(path);
    // A Light folder appears in both lists: `folders` names every chosen folder, `light` the
    // subset.
    if (isLight) light.push_back(path);
  }

  // Stays null when no document words are set, which lets the reader tell "not in use" from an
  // object with zero notes.
  Json memory = nullptr;
  if (!call.rag.documentWords.empty()) {
    auto listed = listMemoryDocuments(call);
    if (!listed) return fail(listed.error());
    std::int64_t fresh = 0;
    std::int64_t changed = 0;
    for (const MemoryDocument& document : *listed) {
      auto stored = findDocumentByPid(call.gremlin, document.pid);
      if (!stored) return fail(stored.error());
      const std::string_view status = memoryDocumentStatus(*stored, document.hash);
      if (status == "new") ++fresh;
      // "outdated" counts as changed here; "ingested" and "ingesting" add to neither counter, so
      // new plus changed can be less than `notes`.
      if (status == "changed" || status == "outdated") ++changed;
    }
    memory = Json::object();
    memory["words"] = stringList(call.rag.documentWords);
    memory["notes"] = listed->size();
    memory["new"] = fresh;
    memory["changed"] = changed;
  }

  Json reply = Json::object();
  reply["database"] = std::string(call.rag.brainDatabase);
  reply["memory_documents"] = std::move(memory);
  reply["folders"] = stringList(folders);
  reply["light_folders"] = stringList(light);
  reply["workspace"] = std::string(call.rag.workspaceName);
  reply["schema"] = kReadingSchema;
  reply["documents"] = *documents;
  reply["documents_complete"] = *complete;
  // Every Document without the status "complete" counts as in progress: 7 stored and 5 complete
  // give 2.
  reply["documents_in_progress"] = *documents - *complete;
  reply["sections"] = *sections;
  reply["concepts"] = *concepts;
  reply["relations"] = *relations;
  return ToolAnswer{jsonText(reply), false};
}

Result<ToolAnswer> ragListDocuments(RagCall& call) {
  Listing listing;
  auto answer = runGremlinChecked(call.gremlin, "g.V().hasLabel('Document').elementMap()");
  if (!answer) return fail(answer.error());
  if (answer->is_array()) {
    for (const Json& element : *answer) {
      const auto pid = objectString(element, "pid");
      if (!pid) continue;
      const auto record = parseDocumentRecord(element);
      if (!record) continue;
      const std::string key(*pid);
      listing.stored[key] = *record;
      const auto storedPath = objectString(element, "dpath");
      // Paths are stored percent-encoded. A record without one decodes to an empty path and stays
      // in `stored`, but is not entered in the unseen files, so it cannot show up as "gone".
      const std::string path = percentDecode(storedPath.value_or(""));
      if (path.size() >= kMemoryPrefix.size() && path.starts_with(kMemoryPrefix)) {
        listing.unseenMemory[key] = path;
        continue;
      }
      if (!path.empty()) listing.unseenFiles[key] = path;
      // A file record without a `dname` gets its name and folder derived from the path and written
      // back, so listing can modify the graph. Memory records have already left the loop above.
      if (!objectString(element, "dname") && storedPath) {
        auto repaired = runGremlinChecked(
            call.gremlin, fmt::format("g.V({}).property('dname', {}).property('dfolder', {})", record->id,
                                      quotedLiteral(lastComponent(path)), quotedLiteral(directoryPart(path))));
        if (!repaired) return fail(repaired.error());
      }
    }
  }

  for (std::string_view entry : call.rag.folders) {
    const auto [folder, light] = folderEntry(entry);
    const auto root = realPath(folder);
    if (!root) continue;
    if (listing.truncated) break;
    const int fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    // The root "/" joins its files without a doubled separator.
    const std::string_view base = *root == "/" ? std::string_view() : std::string_view(*root);
    // The walk now owns `fd` and closes it on every path. A false result needs no handling,
    // because it goes with `truncated`, which stops the loop at the next folder that resolves.
    auto walked = walkFolder(listing, fd, base, std::string(), light ? "light" : "full");
    if (!walked) return fail(walked.error());
  }

  auto memory = listMemoryDocuments(call);
  if (!memory) return fail(memory.error());
  // Notes are appended whatever the file limit says; they have their own cap in
  // listMemoryDocuments.
  for (const MemoryDocument& document : *memory) {
    const auto stored = listing.stored.find(document.pid);
    std::optional<DocumentRecord> record;
    if (stored != listing.stored.end()) record = stored->second;
    listing.rows.push_back(ListedDocument{document.path, static_cast<std::int64_t>(document.size), 0,
                                          memoryDocumentStatus(record, document.hash), "memory"});
    listing.unseenMemory.erase(document.pid);
  }
  // Must follow the loop above, which removes the notes still present.
  for (auto& [pid, path] : listing.unseenMemory) listing.rows.push_back({path, 0, 0, "gone", "memory"});
  // After a truncated walk an unseen file may simply not have been reached, so none is called
  // "gone" then.
  if (!listing.truncated) {
    for (auto& [pid, path] : listing.unseenFiles) listing.rows.push_back({path, 0, 0, "gone", "file"});
  }
  // Mixes found and gone rows into one order by path bytes; rows with equal paths keep the order
  // in which they were added.
  std::stable_sort(listing.rows.begin(), listing.rows.end(),
                   [](const ListedDocument& a, const ListedDocument& b) { return a.path < b.path; });

  Json documents = Json::array();
  for (const ListedDocument& row : listing.rows) {
    Json object = Json::object();
    object["path"] = row.path;
    object["size"] = row.size;
    object["modified"] = row.modified;
    object["status"] = std::string(row.status);
    object["detail"] = std::string(row.detail);
    documents.push_back(std::move(object));
  }
  Json reply = Json::object();
  reply["documents"] = std::move(documents);
  reply["truncated"] = listing.truncated;
  return ToolAnswer{jsonText(reply), false};
}

Result<ToolAnswer> runRagTool(const RagContext& rag, const Json& arguments, std::string_view name,
                              std::string& lastGremlinError, const Clock& clock) {
  RagCall call = makeRagCall(rag, arguments, clock);
  // Stands as the answer when no name below matches, so an unknown tool yields NotImplemented.
  Result<ToolAnswer> answer = fail(Error::NotImplemented);
  if (name == "rag_status") {
    answer = ragStatus(call);
  } else if (name == "rag_list_documents") {
    answer = ragListDocuments(call);
  } else if (name == "rag_begin_document") {
    answer = ragBeginDocument(call);
  } else if (name == "rag_read_sections") {
    answer = ragReadSections(call);
  } else if (name == "rag_submit_concepts") {
    answer = ragSubmitConcepts(call);
  } else if (name == "rag_search") {
    answer = ragSearch(call);
  } else if (name == "rag_forget_document") {
    answer = ragForgetDocument(call);
  }
  // `call` ends with this function, so the graph's message has to be moved out first. For other
  // errors the caller's string is left untouched and may still hold an earlier message.
  if (!answer && answer.error() == Error::GraphError) lastGremlinError = std::move(call.gremlin.lastGremlinError);
  return answer;
}

}  // namespace ostrel
