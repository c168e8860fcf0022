/*
 * Holds one process-wide set of hooks, empty until install replaces it whole; current returns a
 * reference to it.
 */
#include "settings/sync_hooks.h"

namespace brimlet::settings::sync_hooks {
namespace {
Hooks& slot() {
  static Hooks hooks;
  return hooks;
}
}  // namespace

void install(Hooks hooks) { slot() = std::move(hooks); }
const Hooks& current() { return slot(); }

}  // namespace brimlet::settings::sync_hooks
