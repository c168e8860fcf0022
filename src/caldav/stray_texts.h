#pragma once
// The texts an ended run sent without an answer, kept for a while beyond their own settling. A server may carry out
// such a request late (it held it while the run ended); a create carried out after the item's delete landed brings
// the item back, as a member no row of ours stands for. A pull that meets such a member deletes it instead of
// storing it: the user's delete stands.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace brimlet::caldav::stray_texts {

// Long past any server's hold of a request whose sender is gone.
inline constexpr std::chrono::minutes kKept{15};

enum class Collection { calendar, address_book };

// At start-up, before any push of this run: every text still kept without an answer was sent by an ended run; each is
// kept as a stray of its collection for `kKept`. Strays past their time go. How many were kept.
asio::awaitable<std::expected<std::size_t, std::string>> keep_texts_of_ended_run(db::pool::PoolHandle pool);

// The strays of one calendar or address book still within their time (none on a store failure, which is logged).
asio::awaitable<std::vector<std::string>> of_collection(db::pool::PoolHandle pool, Collection collection,
                                                        std::string collection_id);

// The strays of a collection, each unfolded into its lines once, for a pull that compares many members with them.
class Known {
 public:
  explicit Known(const std::vector<std::string>& strays);
  bool empty() const noexcept { return lines_.empty(); }
  // Whether the server's `copy` is one of them (a server may fold and order a text otherwise when it hands it back).
  bool holds(std::string_view copy) const;

 private:
  std::vector<std::multiset<std::string>> lines_;
};

// The same for one copy.
bool is_stray(const std::vector<std::string>& strays, std::string_view copy);

}  // namespace brimlet::caldav::stray_texts
