/*
 * Builds a per-message answer through two factories, each filling either the outcome or the error
 * and leaving the other empty, and writes it as JSON in which both keys are present, the empty one
 * as null.
 */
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
  // Starting from a fresh object drops whatever out held before; ordered_json then keeps the keys
  // in the order they are assigned here.
  out = nlohmann::ordered_json::object();
  out["message_id"] = result.message_id;
  if (result.outcome) {
    const auto& o = *result.outcome;
    nlohmann::ordered_json outcome;
    outcome["status"] = o.status == MoveStatus::moved ? "moved" : "unchanged";
    outcome["source_folder_id"] = o.source_folder_id;
    outcome["target_already_present"] = o.target_already_present;
    // An absent list becomes null while a present but empty one becomes [], so the two stay
    // distinct for the reader.
    outcome["prior_folder_ids"] = o.prior_folder_ids ? nlohmann::ordered_json(*o.prior_folder_ids) : nullptr;
    out["outcome"] = std::move(outcome);
  } else {
    out["outcome"] = nullptr;
  }
  out["error"] = error_json(result.error);
}

nlohmann::ordered_json error_json(const std::optional<error::IpcError>& error) {
  if (!error) return nullptr;
  nlohmann::ordered_json ordered;
  error::to_json(ordered, *error);
  return ordered;
}

}  // namespace brimlet::commands::mail
