/*
 * Publishes one extractor through an atomic slot: the setter's release store pairs with the
 * getter's acquire load, and storing null clears it.
 */
#include "engine/assistant/text_extractor.h"

#include <atomic>

namespace ostrel {
namespace {

std::atomic<ostreldb_text_extractor> gTextExtractor{nullptr};

}  // namespace

ostreldb_text_extractor textExtractor() noexcept { return gTextExtractor.load(std::memory_order_acquire); }

}  // namespace ostrel

extern "C" void ostreldb_mcp_set_text_extractor(ostreldb_text_extractor extractor) {
  ostrel::gTextExtractor.store(extractor, std::memory_order_release);
}
