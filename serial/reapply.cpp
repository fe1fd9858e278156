#include "serial/reapply.h"

#include "serial/port_backend.h"
#include "serial/reapply_over.h"

namespace {

// The backend's primitives as the line ReapplyOver works on.
struct BackendLine {
  PortBackend& backend;
  const LineSettings& wanted;

  std::int32_t Read(PlatformSettings& now) const { return ReadSettings(backend, now); }
  std::int32_t Write(const PlatformSettings& now, const PlatformSettings& next) const {
    return WriteSettings(backend, wanted, now, next);
  }
};

}  // namespace

Applied Reapply(PortBackend& backend, const LineSettings& wanted) {
  BackendLine line{backend, wanted};
  return ReapplyOver(line, MemoryOf(backend), wanted);
}
