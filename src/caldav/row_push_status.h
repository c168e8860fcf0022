#pragma once
// What a stored event, to-do or contact tells the page of its way to the server: clean (the server holds this
// version), waiting (an unsent change, to be sent), refused (the server refused this version for good, with its
// HTTP status; sent again only after the user's next change) or collection_removed (its calendar is gone from the
// server and the item was never taken along). Read from the row's own columns, so that it holds after a restart.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace brimlet::caldav {

// The push status of a row held back because its collection is gone from the server.
inline constexpr std::string_view kCollectionRemoved = "collection_removed";

struct RowPushStatus {
  enum class State { clean, waiting, refused, collection_removed };
  State state = State::clean;
  std::optional<std::int64_t> status;  // the refusal's HTTP status, when refused and known
  // Apart from the state: the server holds a newer copy the program could not read, so the stored one is behind.
  bool out_of_date = false;
  friend bool operator==(const RowPushStatus&, const RowPushStatus&) = default;
};

// From the row's `dirty`, `push_status`, `push_refused_status` and `out_of_date` columns.
RowPushStatus row_push_status(bool dirty, const std::optional<std::string>& push_status,
                              std::optional<std::int64_t> refused_status, bool out_of_date = false);

// {"state": "clean" | "waiting" | "refused" | "collection_removed", "status": integer or null, "out_of_date": bool}.
nlohmann::ordered_json to_json(const RowPushStatus& status);

}  // namespace brimlet::caldav
