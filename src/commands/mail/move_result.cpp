#include "commands/mail/move_result.h"

#include <nlohmann/json.hpp>

#include "error/ipc_error_json.h"

namespace brimlet::commands::mail {

MoveItemResult MoveItemResult::ok(std::string message_id, MoveStatus status, std::string source_folder_id,
                                  bool target_already_present,
                                  std::optional<std::vector<std::string>> prior_folder_ids) {
  return MoveItemResult{std::move(message_id),
                        MoveMessageOutcome{status, std::move(source_folder_id), target_already_present,
                                           std::move(prior_folder_ids)},
                        std::nullopt};
}

MoveItemResult MoveItemResult::err(std::string message_id, error::IpcError error) {
  return MoveItemResult{std::move(message_id), std::nullopt, std::move(error)};
}

void to_json(nlohmann::ordered_json& out, const MoveItemResult& result) {
  out = nlohmann::ordered_json::object();
  out["message_id"] = result.message_id;
  if (result.outcome) {
    const auto& o = *result.outcome;
    nlohmann::ordered_json outcome;
    outcome["status"] = o.status == MoveStatus::moved ? "moved" : "unchanged";
    outcome["source_folder_id"] = o.source_folder_id;
    outcome["target_already_present"] = o.target_already_present;
    outcome["prior_folder_ids"] = o.prior_folder_ids ? nlohmann::ordered_json(*o.prior_folder_ids) : nullptr;
    out["outcome"] = std::move(outcome);
  } else {
    out["outcome"] = nullptr;
  }
  if (result.error) {
    nlohmann::json error;
    error::to_json(error, *result.error);
    // The error object keeps its documented key order: code, message, detail, params.
    nlohmann::ordered_json ordered;
    for (const char* key : {"code", "message", "detail", "params"})
      if (error.contains(key)) ordered[key] = error[key];
    out["error"] = std::move(ordered);
  } else {
    out["error"] = nullptr;
  }
}

}  // namespace brimlet::commands::mail
