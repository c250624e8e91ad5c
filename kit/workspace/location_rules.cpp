#include "kit/workspace/location_rules.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

namespace ostrel::kit {
namespace {

constexpr std::uint64_t kFuseMagic = 0x65735546;

// statfs magic numbers of file systems that reach their data over a network.
constexpr std::array<std::uint64_t, 13> kNetworkMagics = {
    0x6969,      // NFS
    0x517B,      // SMB
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x564C,      // NCP
    0x73757245,  // Coda
    0x5346414F,  // AFS (OpenAFS)
    0x6B414653,  // AFS (kernel)
    0x00C36400,  // Ceph
    0x01021997,  // 9P
    0x0BD00BD0,  // Lustre
    0x01161970,  // GFS2
    0x7461636F,  // OCFS2
};

// FUSE file systems that mirror a cloud store: a sync can rewrite a file
// under an open database.
constexpr std::array<std::string_view, 8> kSyncedFuseTypes = {
    "rclone", "google-drive-ocamlfuse", "onedriver", "dropbox", "onedrive", "insync", "gdrivefs", "megafuse",
};

// FUSE file systems that reach another machine.
constexpr std::array<std::string_view, 14> kNetworkFuseTypes = {
    "sshfs", "davfs", "davfs2", "smbnetfs", "curlftpfs", "glusterfs", "ceph-fuse", "s3fs",
    "gcsfuse", "goofys", "juicefs", "moosefs", "lizardfs", "cifs",
};

}  // namespace

VolumeClass classifyVolume(std::uint64_t fileSystemType, std::string_view mountType) {
  for (std::uint64_t magic : kNetworkMagics) {
    if (fileSystemType == magic) return VolumeClass::network;
  }
  if (fileSystemType != kFuseMagic) return VolumeClass::local;
  // "fuse.sshfs" or "fuseblk": the part after the first dot names the program.
  std::string_view subtype = mountType;
  if (auto dot = subtype.find('.'); dot != std::string_view::npos) subtype.remove_prefix(dot + 1);
  for (std::string_view synced : kSyncedFuseTypes) {
    if (subtype == synced) return VolumeClass::synced;
  }
  for (std::string_view network : kNetworkFuseTypes) {
    if (subtype == network) return VolumeClass::network;
  }
  return VolumeClass::local;
}

std::optional<std::string> mountTypeOf(std::string_view mountinfo, unsigned major, unsigned minor) {
  // Each line: id parent major:minor root mountpoint options [optional...] - fstype source super-options
  std::optional<std::string> found;
  while (!mountinfo.empty()) {
    std::size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    std::istringstream fields{std::string(line)};
    std::string id, parent, device;
    if (!(fields >> id >> parent >> device)) continue;
    auto colon = device.find(':');
    if (colon == std::string::npos) continue;
    unsigned lineMajor = 0, lineMinor = 0;
    auto first = std::from_chars(device.data(), device.data() + colon, lineMajor);
    auto second = std::from_chars(device.data() + colon + 1, device.data() + device.size(), lineMinor);
    if (first.ec != std::errc() || second.ec != std::errc() || lineMajor != major || lineMinor != minor) continue;
    std::string field;
    while (fields >> field && field != "-") {
    }
    std::string type;
    if (field == "-" && fields >> type) found = type;  // the last mount of the device is the visible one
  }
  return found;
}

std::optional<VolumeClass> volumeClassOf(const std::filesystem::path& existingPath) {
  struct statfs volume {};
  if (::statfs(existingPath.c_str(), &volume) != 0) return std::nullopt;
  auto type = static_cast<std::uint64_t>(static_cast<std::uint32_t>(volume.f_type));
  std::string mountType;
  if (type == kFuseMagic) {
    struct stat status {};
    if (::stat(existingPath.c_str(), &status) == 0) {
      std::ifstream in("/proc/self/mountinfo");
      std::ostringstream text;
      text << in.rdbuf();
      if (auto found = mountTypeOf(text.str(), ::major(status.st_dev), ::minor(status.st_dev))) mountType = *found;
    }
  }
  return classifyVolume(type, mountType);
}

}  // namespace ostrel::kit
