/*
 * Maps the engine's error names to plain explanations and builds the text of a failure from them.
 * A static table groups the names that share one explanation; the first lookup flattens it into a
 * hash map that later lookups only read. describeErrorName joins the pieces: it looks up the name,
 * splits the engine's detail into a position and a description, and assembles a sentence, a remedy
 * and a code in brackets. Lookups match whole names, and leadingErrorName pulls a known name from
 * the front of longer text. A name outside the table still gets a sentence, from the caller's
 * fallback and a general remedy.
 */
#include "kit/engine/error_sentences.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>

#include "engine/host/include/ostreldb.h"

// A figure of the engine's C interface as text, for a sentence that
// states the bound.
#define OSTREL_FIGURE_TEXT(figure) #figure
// Two steps are needed because # stops its argument from being expanded. Passing through this
// outer macro first turns the constant's name into its value; with # applied directly, the
// sentence would show the name itself. The result is a string literal that joins its neighbours. A
// constant defined as an expression would appear as its source text, not as the computed number.
#define OSTREL_FIGURE(figure) OSTREL_FIGURE_TEXT(figure)

namespace ostrel::kit {
namespace {

// Names that read the same to a person, with what they say.
struct Group {
  // Matched letter for letter, so spelling and case must be the engine's own. The list doesn't own
  // its elements: the array behind it lives as long as the Group it initializes, which for kGroups
  // is the whole run of the program.
  std::initializer_list<std::string_view> names;
  // The clause of what happened starts in lower case and has no full stop, because it is also
  // placed after a colon in the middle of a sentence. The remedy is one or more finished
  // sentences. A heading, where given, has no full stop; where it is empty, failureHeading uses
  // its general one.
  ErrorExplanation explanation;
};

// Every name a user can meet through the app: queries (their text, their
// limits, what they write), imports, databases and their files, documents,
// connections to a server and serving. Names only the engine's own
// processes meet (the solver, the process table, certificates on disk, the
// requests the app itself writes) read with the general sentence: each
// sentence here must be true of every place its names come from.
const Group kGroups[] = {
    // The text of a query.
    {{"UnexpectedToken", "UnexpectedCharacter", "UnexpectedEOF", "UnsupportedLiteral", "MathSyntaxError",
      "MissingOperand", "MissingLeftOperand", "MissingRightOperand", "MissingCallArg", "InvalidOperator",
      "UnquotableString"},
     {"the query isn't written as Gremlin reads it", "Correct it where it goes wrong, then run it again."}},
    {{"UnrecognizedGremlinStep"},
     {"there is no Gremlin step by that name",
      "Check the step's spelling (out, in, has, values, count, ...), then run the query again."}},
    {{"UnsupportedGremlinArgument", "UnsupportedBindingType", "PlannerOperatorUnsupported",
      "PlannerPagingUnsupported", "OperationUnsupported", "UnsupportedInstruction", "UnsupportedType",
      "AsDateUnsupportedInput", "UnsupportedDateUnit"},
     {"the engine doesn't run this form of the query",
      "Write it another way, with other steps or other arguments to this step."}},
    // A listing or user operation the older key layout lacks.
    {{"AdminOperationUnsupported"},
     {"this database, in the layout an older engine wrote, doesn't do that",
      "Export its data and import it into a new database, then do it there."}},
    {{"UnresolvedStepLabel"},
     {"the query selects a step label that no as() step set",
      "Add as('name') earlier in the traversal, or correct the name in select()."}},
    {{"OtherVMissingPathHistory"},
     {"the query asks otherV() for the far end of an edge it didn't reach from a vertex",
      "Reach the edge from a vertex first, as in g.V(1).outE().otherV()."}},
    {{"GremlinFail"},
     {"the query stopped at its fail() step", "Remove fail() if the traversal should go on past it."}},
    {{"TraversalYieldedNothing"},
     {"a property's value came from a traversal that found none",
      "Give the value a default where it may be missing, as in coalesce(values('age'), constant(0))."}},
    {{"InvalidDateFormat"},
     {"a date in the query isn't in a form the engine reads",
      "Write it as an ISO 8601 date, such as 2024-05-31 or 2024-05-31T09:30:00Z."}},
    {{"EmptyQuery", "MissingQuery"},
     {"there is no query to run", "Write a Gremlin statement, such as g.V().limit(25), and run it."}},

    // How much a query may take.
    {{"QueryResultTooLarge"},
     {"the answer is larger than the engine lets one query hold",
      "Narrow the query: filter with has() or hasLabel(), take part of the answer with limit(n), or ask for "
      "count() instead of the elements.",
      true, "Narrow the query and run it again"}},
    {{"TraversalTimeout"},
     {"the query ran longer than the engine's time limit",
      "Narrow it with has() on an indexed property or with limit(n), or ask for count() instead of the "
      "elements.",
      true, "Narrow the query and run it again"}},
    {{"TraversalCancelled"},
     {"the query was stopped before it finished", "Run it again when you need its answer.", false,
      "Run it again when you need its answer"}},
    {{"UnindexedScanBudgetExceeded"},
     {"finding the elements would mean reading more of them than the engine reads without an index",
      "Add an index on the property under Databases, or narrow the query with hasLabel() and limit(n).", true,
      "Add an index, or narrow the query"}},
    {{"RequestBudgetExceeded"},
     {"the server is busy with as much work as it takes at once", "Wait a moment, then run the query again.", false,
      "Wait a moment, then run it again"}},
    {{"OutOfMemory", "SystemResources"},
     {"the engine ran out of memory",
      "Close other programs and try again; a query can be narrowed with has() or limit(n).", false,
      "Narrow the query and run it again"}},
    {{"CountOverflow", "Overflow", "CounterOverflow"},
     {"a number is too large for the engine to hold", "Use smaller numbers, or count fewer elements at once."}},
    {{"NestingTooDeep"},
     {"the query or a value in it nests deeper than the engine follows",
      "Put fewer steps or values inside one another."}},
    {{"PayloadTooLarge", "MessageTooLarge", "ResultTruncated"},
     {"the request or its answer is larger than the connection carries",
      "Narrow the query with limit(n), or ask for fewer properties with values() or valueMap().", true,
      "Narrow the query and run it again"}},
    // One transaction's record in the write-ahead log.
    {{"MessageTooBig"},
     {"the change is larger than the database's log takes in one piece",
      "Make it in smaller parts, for example a few thousand elements at a time."}},

    // What a write names and stores.
    {{"NameTooLong"},
     {"a label or a property key is longer than the engine allows (" OSTREL_FIGURE(OSTRELDB_MAX_NAME_CHARACTERS)
      " characters, and no more than " OSTREL_FIGURE(OSTRELDB_MAX_NAME_BYTES) " bytes as UTF-8)",
      "Use a shorter name; long text belongs in a property value."}},
    // Edge labels of the older key layout, and the labels a document's
    // field names become.
    {{"LegacyEdgeLabelTooLong", "LabelTooLong"},
     {"a label, or a document field's name that becomes one, is longer than this database keeps",
      "Use a shorter label or field name."}},
    // The older key layout's indexes hold the property's name in each key.
    {{"KeyTooLong"},
     {"the name of an indexed property is longer than its index holds", "Index a property with a shorter name."}},
    {{"EmptyLabel"},
     {"a vertex or edge label is empty", "Give every vertex and edge a label of at least one character."}},
    {{"EmptyPropertyKey"},
     {"a property key is empty", "Give every property a name of at least one character."}},
    {{"InvalidUtf8Name"},
     {"a label or a property key isn't valid UTF-8 text", "Write the name again in plain text."}},
    {{"LabelLimitReached", "LabelIdExhausted", "LabelIdOverflow"},
     {"the database holds as many different labels and property keys as it can",
      "Reuse the labels and keys it has; a kind of thing can go in a property value instead."}},
    {{"InvalidPropertyType", "InvalidEdgeProperty", "MixedArrayItems", "MissingValue"},
     {"a property value is of a kind the engine doesn't store",
      "Use text, a number, true or false, or a list of values of one of these kinds."}},
    {{"TooManyProperties"},
     {"an element has more properties than the engine keeps on one", "Keep fewer properties on it."}},
    {{"InvalidId", "ImpreciseGraphId", "IdOutsideGraphBinaryLong", "UserSuppliedIdsUnsupported", "TopBitReserved",
      "InvalidVertex", "InvalidEdge"},
     {"an element id isn't one the engine uses",
      "Ids are whole numbers the engine gives out: read them with id() and use those."}},
    {{"VertexIdInUse", "EdgeIdInUse"},
     {"an element with that id exists already", "Leave the id out so the engine picks one, or use another."}},
    {{"VertexNotFound", "EdgeNotFound", "EndpointNotFound", "NotFound"},
     {"an element the request names isn't in the database",
      "Check the id with g.V(id) or g.E(id); it may have been removed."}},
    {{"MissingProperty"},
     {"an element has no value for a property the query needs",
      "Keep only the elements that have it with has('key'), or give a default with coalesce()."}},
    {{"LabelsAreFinal", "RelabelMissingLabel"},
     {"a label can't be changed once an element has it",
      "Add a new element with the label you want and move the properties and edges over."}},

    // Databases and their writes.
    {{"ReadOnlySession", "StandbyReadOnly", "PolicyReadOnly"},
     {"this database takes no writes here", "Read from it, or make the change where the database can be written."}},
    {{"WalWritesSuspended"},
     {"the database takes no writes while its log is being saved or checked",
      "Wait a moment, then try the change again.", false, "Wait a moment, then run it again"}},
    {{"DatabaseNotFound", "NoDatabaseSelected"},
     {"the database isn't there", "Choose a database from the list; it may have been renamed or deleted."}},
    {{"InvalidDatabaseName"},
     {"that isn't a name a database can have",
      "Use at most 255 bytes, without / or \\ or control characters, and not \".\" or \"..\"."}},
    {{"TooManyOpenDatabases"},
     {"the engine has as many databases open and in use as it may",
      "Let the other work finish, then try again."}},
    {{"ShuttingDown", "EnvClosed", "LmdbEnvNotOpen", "RegistryMissing"},
     {"the engine is closing", "Wait until the workspace has opened again, then try again."}},
    {{"IndexBackfillRequired", "ImplicitIndexBackfillRequired"},
     {"the database already holds data, so the index needs to be built over it",
      "Add the index again and let it be built over the data that is there."}},
    {{"PropertyNotIndexed"},
     {"the property has no index", "Add an index on it under Databases, or find the elements another way."}},

    // The disk and the database's files.
    {{"NoSpaceLeft", "DiskQuota", "FileTooBig", "MapSizeTooSmall"},
     {"there is no room left on the disk or in the database's size limit",
      "Free space on the disk, then try again."}},
    {{"AccessDenied", "FileNotReadable"},
     {"the engine isn't allowed to read or write the files",
      "Check that you may read and write the workspace folder and the file."}},
    {{"InputOutput", "ShortRead"}, {"reading or writing the disk failed", "Check the disk, then try again."}},
    // Sockets mostly, the disk rarely.
    {{"ReadFailed", "WriteFailed"},
     {"reading or writing failed, over the network or on the disk",
      "Check that the server still runs and the network is up, or that the disk works, then try again."}},
    // An empty label or key is refused by its own name (EmptyLabel,
    // EmptyPropertyKey) before it reaches the store; what is left is a
    // full database or damaged files.
    {{"LmdbGetFailed", "LmdbPutFailed"},
     {"the database's storage refused to read or write an entry",
      "Try again; if it fails again, the database may be full or its files damaged: put it back from a copy."}},
    {{"LmdbEnvCreateFailed", "LmdbEnvSetMaxdbsFailed", "LmdbEnvOpenFailed", "LmdbTxnBeginFailed",
      "LmdbEnvSetMapSizeFailed", "LmdbEnvSetMaxReadersFailed", "LmdbDbiOpenFailed", "LmdbCursorOpenFailed",
      "LmdbStatFailed", "LmdbTxnCommitFailed", "LmdbDelFailed", "LmdbCopyFailed", "LmdbCursorDelFailed",
      "LmdbCursorError", "LmdbCommitFailed", "LmdbCursorGetFailed", "LmdbDropFailed", "LmdbCursorFailed", "DbGetFailed",
      "MalformedRecord", "MalformedRecorda", "MalformedEdgeRecord", "MalformedEdgeValue", "MalformedValue",
      "CorruptEdge", "CorruptEdgeData", "ManifestCorrupt", "ManifestWriteFailed", "InvalidUserRecord",
      "LocalCatalogKeyInWal", "WalUnmappedTable", "MalformedWalRecord", "InvalidWalOpcode", "InvalidWalValueTag",
      "InvalidDirectionByte", "LabelIdZero", "CounterZero", "LabelNotFound", "InvalidElementType",
      "InvalidDocumentCounter", "TruncatedInput", "UnexpectedEndOfStream"},
     {"the engine couldn't read or write the database's files",
      "Close any other program that has them open (another ostreldb, say); if it happens again, put the database "
      "back from a copy."}},
    {{"StorageFormatUnknown", "StorageFormatUnsupported", "StorageFormatMismatch", "SchemaVersionMismatch",
      "LabelFormatUnsupported", "LabelFormatTooOld", "EdgeKeyFormatUnsupported", "EdgeKeyFormatTooOld",
      "IncompatibleWalFormat"},
     {"the database's files are in a form this engine version doesn't read",
      "Export the data with the version that wrote it, then import the file here."}},

    // Imports.
    {{"MalformedImportLine", "InvalidJson", "MissingOutV", "MissingInV", "MissingLabel", "InvalidLabel",
      "UnknownOutVertex", "UnknownInVertex", "MissingId"},
     {"a line isn't a vertex or edge record the import reads", "Correct that line in the file."}},
    {{"StreamTooLong"},
     {"the first line of the CSV file, its header, is longer than the import reads",
      "Check that the file is a CSV file whose first line names its columns."}},
    {{"ImportBatchesLost"},
     {"the import failed, and part of what it had written before the failing line could not be written again",
      "Put the database back as it was before the import, then import the file again."}},
    {{"FileNotFound", "NotAFile", "IsDir"},
     {"the file isn't there", "Choose the file again; it may have been moved or renamed."}},
    {{"FileTooLarge"},
     {"the file is larger than the engine reads at once",
      "Split it into smaller files and import them one after another."}},
    {{"EmptyFile"}, {"the file is empty", "Choose the file that holds the data."}},

    // Documents.
    {{"InvalidDocumentId", "DocumentIdMismatch", "DocumentIdFormatUnsupported", "InvalidRequest",
      "MalformedRequest", "MissingProperties", "InvalidEntity"},
     {"the document request isn't one the engine reads", "Check the document's id and fields, then try again."}},
    {{"DocumentVertexNotFound", "UuidNotFound"},
     {"there is no document with that id in this database",
      "Check the id, and that the right database is chosen."}},
    {{"MissingDocumentLabel", "InvalidDocumentLabel", "UnknownDocumentLabel", "DocumentLabelMismatch"},
     {"the document's label is missing or isn't the one the database keeps for it",
      "Give the document the label of its kind, as the database shows it."}},
    {{"MissingKeyField", "DocumentKeyMismatch", "UnsupportedKeyValueType"},
     {"the document's key field is missing or doesn't match",
      "Give the document its key field as text or a whole number."}},

    // Connections to a server, and serving.
    {{"ConnectionRefused"},
     {"nothing is listening at that address and port",
      "Check that the server runs and that the address and port are right, then connect again."}},
    {{"ConnectionTimedOut", "UnreachableAddress", "NetworkSubsystemFailed", "ConnectFailed",
      "SocketNotConnected"},
     {"the server can't be reached over the network",
      "Check the address and the network, and that the server runs, then connect again."}},
    {{"EndOfStream", "ConnectionResetByPeer", "BrokenPipe", "ConnectionClosed"},
     {"the server closed the connection", "Check that the server still runs, then try again."}},
    {{"AuthenticationFailed", "Unauthorized"},
     {"the server refused that user name or password",
      "Check them with Edit Server, then connect again."}},
    {{"TlsFailure", "TlsAlert", "TlsHandshakeFailed", "CertificateInvalid", "CertificateVerificationFailed",
      "CryptoFailure"},
     {"the encrypted connection couldn't be set up",
      "Check that the server offers encryption and that its certificate is trusted on this computer."}},
    {{"BadMagic", "OstrBadMagic", "OstrBadVersion", "MalformedBinary", "MalformedResponse", "NoReply",
      "UnknownMessageType", "RemoteError"},
     {"the server didn't answer as an OstrelDB server of this version does",
      "Check the address and port, and that the server runs the same OstrelDB version."}},
    {{"InvalidAddress", "InvalidIPAddressFormat", "InvalidPort", "AddressFamilyNotSupported"},
     {"the address or port isn't one the engine can use",
      "Give an IP address or host name, and a port from 1 to 65535."}},
    // Listening, for the server and the assistant endpoint.
    {{"AddressNotAvailable"},
     {"the address to listen on isn't one this computer has",
      "Check this computer's network settings (its loopback address 127.0.0.1 among them), then start it again."}},
    {{"AddressInUse", "ListenFailed"},
     {"another program already uses that port", "Choose another port in Settings, or stop the other program."}},
};

// Gives the table in the form lookups use, one entry for each name, so that finding a name doesn't
// walk the groups.
const std::unordered_map<std::string_view, ErrorExplanation>& explanations() {
  // Built on the first call and kept until the program ends. The language runs this initializer
  // once even if several threads arrive together, and the map is const afterwards, so lookups take
  // no lock.
  static const auto table = [] {
    // The keys are views of string literals in kGroups, so no name is copied and no key can
    // outlive its text.
    std::unordered_map<std::string_view, ErrorExplanation> map;
    // emplace leaves an existing key alone: if a name were listed in two groups, the earlier
    // group's explanation would win and the later one would be ignored without notice.
    for (const Group& group : kGroups)
      for (std::string_view name : group.names) map.emplace(name, group.explanation);
    return map;
  }();
  return table;
}

// ASCII letters and digits only, whatever the locale. An underscore is not a name character, so a
// scan of MAP_FULL stops after MAP, and bytes of non-ASCII letters end a name too.
bool isNameCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// Answers for an exact name and returns a copy of its explanation. An empty name, another case or
// any text after the name gives nullopt, which callers take as the sign to use their general
// wording.
std::optional<ErrorExplanation> explainErrorName(std::string_view name) {
  const auto& table = explanations();
  const auto found = table.find(name);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

// Reads the groups and not the map, so the names come in table order, and a name listed twice
// would appear twice.
std::vector<std::string_view> explainedErrorNames() {
  std::vector<std::string_view> names;
  for (const Group& group : kGroups) names.insert(names.end(), group.names.begin(), group.names.end());
  return names;
}

// Splits a detail of the form name, then optionally " at position " and digits, then optionally ":
// " and a description. For "InvalidId at position 12: got 'x'" it gives position 12 and "got 'x'".
// The bare name is accepted with neither part; anything else after the name gives nullopt, so a
// detail is either read in full or not used at all.
std::optional<FailureDetail> readFailureDetail(std::string_view detail, std::string_view name) {
  // An empty name is refused first because every text starts with it. An empty detail fails the
  // second test, which is how a failure without a detail is passed over.
  if (name.empty() || !detail.starts_with(name)) return std::nullopt;
  std::string_view rest = detail.substr(name.size());
  // Starts with no position and no description, so each stays unset unless its part is found
  // below.
  FailureDetail read{name, std::nullopt, {}};
  constexpr std::string_view at = " at position ";
  if (rest.starts_with(at)) {
    rest.remove_prefix(at.size());
    // The digits are counted apart from the value, so that position 0 can be told from no number
    // at all.
    std::size_t position = 0, digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9')
      position = position * 10 + static_cast<std::size_t>(rest[digits++] - '0');
    // The words " at position " without a number are not the expected form, so the whole detail is
    // refused, even if a description follows.
    if (digits == 0) return std::nullopt;
    read.position = position;
    // With the digits gone, the rest must be empty or begin with ": ", just as when there was no
    // position.
    rest.remove_prefix(digits);
  }
  // Both the colon and the space are required. A detail that ends right after them is still
  // accepted, with an empty description, which describeErrorName then leaves out.
  if (rest.starts_with(": ")) {
    read.what = rest.substr(2);
  } else if (!rest.empty()) {
    // The prefix test above lets InvalidEdge match a detail about InvalidEdgeProperty; the
    // leftover "Property" is caught here.
    return std::nullopt;  // another name that starts with this one
  }
  return read;
}

// Takes the longest run of name characters at the front and looks up that whole run, never a
// shorter part of it. "TraversalTimeout: stopped" gives TraversalTimeout, while
// "TraversalTimeouts" gives an empty view although it begins with a known name.
std::string_view leadingErrorName(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && isNameCharacter(text[length])) ++length;
  const std::string_view name = text.substr(0, length);
  // The result is a view into the caller's text, not into the table, so it is valid only as long
  // as that text. Text that starts with a space or a sign yields an empty run, which no entry
  // matches.
  return explainErrorName(name) ? name : std::string_view();
}

// Judges the form alone and doesn't ask the table: a name with no explanation passes, and so does
// any single capitalized word. A space, a colon or an underscore makes it fail. The empty test
// must come first, because the next one reads text[0].
bool isErrorName(std::string_view text) {
  return !text.empty() && text[0] >= 'A' && text[0] <= 'Z' && std::ranges::all_of(text, isNameCharacter);
}

// Changes only a first ASCII letter in lower case. A clause that starts with a digit, a quotation
// mark or a non-ASCII letter is returned as it was, and an empty one stays empty.
std::string capitalized(std::string_view clause) {
  std::string text(clause);
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// Builds the three parts separately so they can be shown apart or joined by text().
// UnrecognizedGremlinStep with a detail giving position 6 and "no step named 'outt'" becomes
// "There is no Gremlin step by that name: no step named 'outt'.", the table's remedy, and
// "(UnrecognizedGremlinStep at position 6)".
ErrorSentence describeErrorName(std::string_view name, std::string_view detail, std::string_view otherwise) {
  const auto explanation = explainErrorName(name);
  // A detail that belongs to another name, or is in another form, reads as nullopt, and the
  // sentence is then built from the explanation alone.
  const auto read = readFailureDetail(detail, name);
  ErrorSentence sentence;
  // The fallback clause is used only when the table lacks the name. It is capitalized like the
  // table's clauses, so it can be passed in lower case.
  sentence.happened = capitalized(explanation ? explanation->happened : otherwise);
  if (read && !read->what.empty()) {
    sentence.happened += ": ";
    // Commas go into figures only where the explanation is marked as stating a bound. Elsewhere
    // the description stays exactly as the engine wrote it, since it may quote an id or a value
    // from the query.
    if (explanation && explanation->statesBound) sentence.happened += groupedFigures(read->what);
    else sentence.happened += read->what;
  }
  // The engine's description may bring its own full stop; the test keeps it from being doubled.
  if (!sentence.happened.ends_with('.')) sentence.happened += '.';
  // The general remedy points to the code at the end, so it depends on text() putting the code
  // last.
  sentence.remedy = explanation ? explanation->remedy : "Search for the code at the end to learn more.";
  sentence.code = "(" + std::string(name);
  // Tests whether a position is present, not its value, so position 0 is shown too.
  if (read && read->position) sentence.code += " at position " + std::to_string(*read->position);
  sentence.code += ')';
  return sentence;
}

// Gives a short heading for a failure, phrased as what to do next. TraversalTimeout has its own,
// "Narrow the query and run it again"; UnexpectedToken has none and gets the general one.
std::string_view failureHeading(std::string_view name) {
  const auto explanation = explainErrorName(name);
  if (explanation && !explanation->heading.empty()) return explanation->heading;
  // Serves both a name outside the table and a group without a heading.
  return "Fix the query and run it again";
}

// Puts commas into whole numbers of four digits or more and copies everything else. Text that
// already has them is unchanged: in "1,048,576" each run of digits is shorter than four.
std::string groupedFigures(std::string_view text) {
  std::string out;
  // A run of n digits gains at most n / 3 commas, so this is enough for the whole result and the
  // string needn't grow again.
  out.reserve(text.size() + text.size() / 3);
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t at = 0;
  while (at < text.size()) {
    // Copies one byte at a time, so multi-byte UTF-8 characters come through whole.
    if (!isDigit(text[at])) {
      out += text[at++];
      continue;
    }
    // Scans the full run before deciding, so that at always stands on the first digit of a run and
    // the checks on its neighbours see what really precedes and follows it.
    std::size_t end = at;
    while (end < text.size() && isDigit(text[end])) ++end;
    const std::string_view run = text.substr(at, end - at);
    // A figure stands alone: not glued to a word, not a decimal's fraction.
    const bool fraction = at > 1 && text[at - 1] == '.' && isDigit(text[at - 2]);
    // The part before a decimal point: in "1234.5" neither side is grouped. A digit must follow
    // the point, so "1234." at the end of a sentence still becomes "1,234.".
    const bool whole = end + 1 < text.size() && text[end] == '.' && isDigit(text[end + 1]);
    // Keeps digits inside words and units as they are, such as "v1234" or "1234ms", while "1234
    // ms" becomes "1,234 ms".
    const bool glued = (at > 0 && isNameCharacter(text[at - 1])) || (end < text.size() && isNameCharacter(text[end]));
    if (run.size() < 4 || glued || fraction || whole) {
      out += run;
    } else {
      for (std::size_t i = 0; i < run.size(); ++i) {
        // A comma goes before a digit when the digits left, itself included, are a multiple of
        // three. In 1048576 that is at i = 1 with six left and i = 4 with three left, giving
        // 1,048,576. The test i > 0 prevents a leading comma in a run such as 123456.
        if (i > 0 && (run.size() - i) % 3 == 0) out += ',';
        out += run[i];
      }
    }
    // Continues after the run, whether it was grouped or copied; the next character is then not a
    // digit or the text has ended.
    at = end;
  }
  return out;
}

// Adds only single spaces, since the first two parts already end in full stops and the code has
// its brackets.
std::string ErrorSentence::text() const { return happened + " " + remedy + " " + code; }

}  // namespace ostrel::kit
