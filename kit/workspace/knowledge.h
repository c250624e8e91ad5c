// Which database plays which part: the labels of document knowledge in the
// brain, the scripts that reset it, and the rules for the engine's database
// "default".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::kit {

struct Knowledge {
  // The labels of document knowledge, in reset order.
  static constexpr std::array<std::string_view, 3> kLabels = {"Document", "Section", "Concept"};
  // The label of memory vertices, which a reset leaves in place.
  static constexpr std::string_view kMemoryLabel = "Root";
  // One script per label of kLabels, in the same order; run one at a time as
  // writes on the brain database, after a snapshot of it.
  static constexpr std::array<std::string_view, 3> kResetScripts = {
      "g.V().hasLabel('Document').drop()",
      "g.V().hasLabel('Section').drop()",
      "g.V().hasLabel('Concept').drop()",
  };
};

// The rules about the engine's database "default". `existing` is the names
// the engine lists; `appOwned` is true when the workspace keeps its databases
// in the standard "data" folder (no dataPath).
struct DefaultDatabase {
  static constexpr std::string_view kName = "default";
  // The names to show: an app-owned folder always shows "default" (sorted in
  // among the others); otherwise the names unchanged.
  static std::vector<std::string> listed(const std::vector<std::string>& existing, bool appOwned);
  // The database the network server serves.
  static std::string served(const std::vector<std::string>& existing, bool appOwned);
};

}  // namespace ostrel::kit
