// How a POSIX line that hung up is probed for, opened and given its settings again: the
// operations the reconnect policy (line_life.h) runs on Linux.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "serial/device_snapshot_posix.h"
#include "serial/port_backend_posix.h"

namespace {

// Whether the lost line's device is still where the name leads: its node not yet removed (a
// pair's node goes when its master closes), and the one seen.
bool LostDeviceStillThere(const PortBackend& backend, const DeviceSnapshot& seen) {
  struct stat lost {};
  return backend.lostNode >= 0 && ::fstat(backend.lostNode, &lost) == 0 && lost.st_nlink > 0 &&
         static_cast<std::uint64_t>(lost.st_rdev) == seen.device &&
         static_cast<std::uint64_t>(lost.st_ino) == seen.node.inode;
}

}  // namespace

ReconnectOps ReconnectOpsFor(PortBackend& backend, const std::string& name,
                             const LineSettings& wanted) {
  // One watch for the whole wait, closed when the wait is over; it follows the name wherever
  // each probe finds it leads.
  const auto watch = std::make_shared<NameWatch>();
  watch->Follow(LookAt(name).paths);
  return {
      .probe =
          [&backend, watch, name] {
            NameLook look = LookAt(name);
            look.seen.lostDeviceStillThere = LostDeviceStillThere(backend, look.seen);
            watch->Follow(look.paths);
            const std::vector<std::string> links(
                look.paths.begin(),
                look.paths.begin() + static_cast<std::ptrdiff_t>(look.seen.links.size()));
            look.seen.madeAnew = watch->SawMade(links);
            return look.seen;
          },
      .open =
          [&backend, &wanted, watch, name](const DeviceSnapshot& seen) {
            int code = OpenSeenDevice(backend, name, seen, wanted);
            if (code == EMFILE) {
              // The watch holds the one descriptor to spare: the line matters more.
              watch->Close();
              code = OpenSeenDevice(backend, name, seen, wanted);
            }
            if (code == 0) ForgetLostNode(backend);
            return code;
          },
      .reapply =
          [&backend, &wanted] {
            return Refusals(Reapply(backend, wanted), wanted, PlatformCodes().refused);
          },
      .waitForChange = [watch](std::chrono::milliseconds interval) { watch->Rest(interval); },
  };
}
