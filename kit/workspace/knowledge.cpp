/*
 * Decides whether "default" is added to a list of database names and which single name is served,
 * working on copies so the caller's list keeps its order.
 */
#include "kit/workspace/knowledge.h"

#include <algorithm>

#include "kit/workspace/unicode_rules.h"

namespace ostrel::kit {
namespace {

bool holdsDefault(const std::vector<std::string>& existing) {
  return std::find(existing.begin(), existing.end(), DefaultDatabase::kName) != existing.end();
}

void sortInUnicodeOrder(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end(), [](const std::string& left, const std::string& right) {
    return workspace_unicode::lessInUnicodeOrder(left, right);
  });
}

}  // namespace

std::vector<std::string> DefaultDatabase::listed(const std::vector<std::string>& existing, bool appOwned) {
  if (!appOwned || holdsDefault(existing)) return existing;
  std::vector<std::string> names = existing;
  // Appended and then sorted into place: "alpha", "zeta" becomes "alpha", "default", "zeta".
  names.emplace_back(kName);
  sortInUnicodeOrder(names);
  return names;
}

std::string DefaultDatabase::served(const std::vector<std::string>& existing, bool appOwned) {
  // The empty check also guards front() below. Without "default" in a folder that is not
  // app-owned, "notes" and "brain" give "brain".
  if (appOwned || holdsDefault(existing) || existing.empty()) return std::string(kName);
  std::vector<std::string> names = existing;
  sortInUnicodeOrder(names);
  return names.front();
}

}  // namespace ostrel::kit
