#pragma once
// The per-message answer of moves and label restores: exactly one of an outcome and an error.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "error/ipc_error.h"

namespace brimlet::commands::mail {

enum class MoveStatus { moved, unchanged };

struct MoveMessageOutcome {
  MoveStatus status = MoveStatus::moved;
  std::string source_folder_id;
  bool target_already_present = false;
  std::optional<std::vector<std::string>> prior_folder_ids;  // Gmail moves only
  bool operator==(const MoveMessageOutcome&) const = default;
};

struct MoveItemResult {
  std::string message_id;
  std::optional<MoveMessageOutcome> outcome;
  std::optional<error::IpcError> error;

  static MoveItemResult ok(std::string message_id, MoveStatus status, std::string source_folder_id,
                           bool target_already_present, std::optional<std::vector<std::string>> prior_folder_ids);
  static MoveItemResult err(std::string message_id, error::IpcError error);
  bool operator==(const MoveItemResult&) const = default;
};

void to_json(nlohmann::ordered_json& out, const MoveItemResult& result);

// An item's optional error as answers carry it: null, or the IpcError object.
nlohmann::ordered_json error_json(const std::optional<error::IpcError>& error);

}  // namespace brimlet::commands::mail
