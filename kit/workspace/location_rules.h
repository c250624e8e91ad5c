// Where a workspace may live. A database that is open must not sit in a
// folder a sync service mirrors, nor on a network volume. The classifier is
// a pure function over what statfs(2) and /proc/self/mountinfo tell, so it
// can be tested without such volumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::kit {

enum class VolumeClass { local, network, synced };

// The class of a volume from statfs's f_type and, for FUSE volumes, the
// mount's file-system type as /proc/self/mountinfo names it (for example
// "fuse.sshfs", "fuse.rclone"); empty when not known.
VolumeClass classifyVolume(std::uint64_t fileSystemType, std::string_view mountType);

// The file-system type of the mount whose device is major:minor in the text
// of /proc/self/mountinfo; nothing when no line names it.
std::optional<std::string> mountTypeOf(std::string_view mountinfo, unsigned major, unsigned minor);

// The class of the volume holding an existing path; nothing when the file
// system gives no answer.
std::optional<VolumeClass> volumeClassOf(const std::filesystem::path& existingPath);

}  // namespace ostrel::kit
