/*
 * Reduces a row's stored columns to one state for the page and writes that state as JSON. The
 * checks run in a fixed order and the first match wins.
 */
#include "caldav/row_push_status.h"

#include <nlohmann/json.hpp>

#include "caldav/push_gate.h"

namespace brimlet::caldav {

RowPushStatus row_push_status(bool dirty, const std::optional<std::string>& push_status,
                              std::optional<std::int64_t> refused_status, bool out_of_date) {
  if (!dirty) return {RowPushStatus::State::clean, std::nullopt, out_of_date};
  // A refusal counts only while the row is dirty; a clean row returned above, whatever its old
  // push status says. This is the one state that carries the HTTP status.
  if (push_status == push_gate::kRefusedForGood) return {RowPushStatus::State::refused, refused_status, out_of_date};
  if (push_status == kCollectionRemoved) return {RowPushStatus::State::collection_removed, std::nullopt, out_of_date};
  // A dirty row with no push status, or with any other text in it, counts as waiting.
  return {RowPushStatus::State::waiting, std::nullopt, out_of_date};
}

nlohmann::ordered_json to_json(const RowPushStatus& s) {
  const char* state = "clean";
  switch (s.state) {
    case RowPushStatus::State::clean: break;
    case RowPushStatus::State::waiting: state = "waiting"; break;
    case RowPushStatus::State::refused: state = "refused"; break;
    case RowPushStatus::State::collection_removed: state = "collection_removed"; break;
  }
  nlohmann::ordered_json out;
  out["state"] = state;
  out["status"] = s.status ? nlohmann::ordered_json(*s.status) : nlohmann::ordered_json(nullptr);
  out["out_of_date"] = s.out_of_date;
  return out;
}

}  // namespace brimlet::caldav
