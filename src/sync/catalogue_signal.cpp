#include "sync/catalogue_signal.h"

namespace brimlet::sync::catalogue {

rt::Notify& written() {
  // Never destroyed: an IDLE task may still wait on it while the process exits.
  static auto* bell = new rt::Notify();
  return *bell;
}

void ring_written() { written().notify_all(); }

}  // namespace brimlet::sync::catalogue
