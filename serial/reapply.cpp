#include "serial/reapply.h"

#include "serial/port_backend.h"
#include "serial/reapply_over.h"

Applied Reapply(PortBackend& backend, const LineSettings& wanted) {
  BackendLine line{backend, wanted};
  return ReapplyOver(line, MemoryOf(backend), wanted);
}
