// Keeps the kit archive non-empty while its folders fill.
namespace ostrel::kit {
const char* kitVersion() noexcept { return "0.1"; }
}  // namespace ostrel::kit
