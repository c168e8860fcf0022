/*
 * Parses the failure text into an error object and adds the names a pass left unreached.
 */
#include "commands/dav_sync_failure.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "error/failure_kind.h"

namespace brimlet::commands {

error::IpcError failed_sync_answer(std::string failure_text, const caldav::PassProgress::Snapshot& progress) {
  auto failed = error::from_keyed_failure(std::move(failure_text));
  if (!progress.unreached.empty()) {
    // The parsed failure may carry no params, so the map must exist before it is indexed.
    if (!failed.params) failed.params.emplace();
    (*failed.params)["unreached"] = fmt::format("{}", fmt::join(progress.unreached, "; "));
  }
  return failed;
}

}  // namespace brimlet::commands
