#include "contacts/picker_index.h"

#include <string.h>  // memmem

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "db/sqlite.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::picker_index {
namespace {

// One search row: its name field " " + lowered name (empty when the row has none) at [name_at, address_at) of
// the buffer, its address field likewise at [address_at, end_at).
struct PickerRow {
  std::string id;
  std::size_t name_at = 0;
  std::size_t address_at = 0;
  std::size_t end_at = 0;
  // The contact's place in the pickers' order, kUnlisted when the contact is missing, deleted or has no address.
  std::uint32_t place = 0;
  std::uint32_t book = 0;  // index into PickerSnapshot::books
};

constexpr std::uint32_t kUnlisted = UINT32_MAX;

struct PickerSnapshot {
  std::string stamp;
  std::string text;  // every row's two fields, end to end
  std::vector<PickerRow> rows;
  std::vector<std::size_t> starts;  // rows[i].name_at, for finding the row of a match
  std::vector<std::string> books;   // the address books of the listed contacts
};

struct PickerSlot {
  std::weak_ptr<db::pool::Pool> pool;
  std::shared_ptr<const PickerSnapshot> snapshot;
};

std::mutex picker_slots_mutex;
std::vector<PickerSlot> picker_slots;
std::atomic<std::size_t> picker_loads{0};

// Rewritten by every committed change of the table: the averages row (row and token totals) and the segment
// structure (a new segment per writing transaction).
// The contacts' side is the counter their table's triggers move with every change the order or the filter reads.
std::expected<std::string, std::string> table_stamp(db::Connection& conn) {
  auto stmt = conn.prepare(db::Cached{
      "SELECT (SELECT group_concat(hex(block), ',') FROM (SELECT block FROM contacts_fts_data WHERE id IN (1, 10) "
      "ORDER BY id)), (SELECT version FROM contact_picker_changes WHERE id = 1)"});
  if (!stmt) return std::unexpected(stmt.error().text());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().text());
  if (!*row) return std::string();
  return stmt->column_optional_text(0).value_or("") + "#" + stmt->column_optional_text(1).value_or("");
}

struct ContactPlace {
  std::uint32_t place = 0;
  std::uint32_t book = 0;
};

// Every listable contact's place in the order the pickers answer in, by id.
std::expected<std::unordered_map<std::string, ContactPlace>, std::string> load_places(db::Connection& conn,
                                                                                     std::vector<std::string>& books) {
  // The order's own index holds every column read, in order; the planner would rather sort the rows it finds
  // by the index of live contacts.
  auto stmt = conn.prepare(db::Cached{
      "SELECT id, address_book_id FROM raw_contacts INDEXED BY idx_raw_contacts_picker_order "
      "WHERE deleted = 0 AND has_email = 1 ORDER BY COALESCE(sort_key, display_name) COLLATE NOCASE ASC, id ASC"});
  if (!stmt) return std::unexpected(stmt.error().text());
  std::unordered_map<std::string, ContactPlace> places;
  std::unordered_map<std::string, std::uint32_t> book_index;
  for (std::uint32_t place = 0;; ++place) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    std::string book = stmt->column_text(1);
    const auto [at, added] = book_index.try_emplace(book, static_cast<std::uint32_t>(books.size()));
    if (added) books.push_back(std::move(book));
    places.emplace(stmt->column_text(0), ContactPlace{place, at->second});
  }
  return places;
}

std::expected<std::shared_ptr<const PickerSnapshot>, std::string> load_rows(db::Connection& conn, std::string stamp) {
  auto snapshot = std::make_shared<PickerSnapshot>();
  snapshot->stamp = std::move(stamp);
  auto places = load_places(conn, snapshot->books);
  if (!places) return std::unexpected(places.error());
  auto stmt = conn.prepare(db::Cached{"SELECT raw_contact_id, name, email FROM contacts_fts"});
  if (!stmt) return std::unexpected(stmt.error().text());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    auto id = stmt->column_optional_text(0);
    if (!id) continue;
    PickerRow r;
    r.id = std::move(*id);
    r.name_at = snapshot->text.size();
    if (auto name = stmt->column_optional_text(1)) snapshot->text += " " + mime_parser::mail::unicode_lower(*name);
    r.address_at = snapshot->text.size();
    if (auto email = stmt->column_optional_text(2)) snapshot->text += " " + mime_parser::mail::unicode_lower(*email);
    r.end_at = snapshot->text.size();
    const auto placed = places->find(r.id);
    r.place = placed == places->end() ? kUnlisted : placed->second.place;
    r.book = placed == places->end() ? 0 : placed->second.book;
    snapshot->starts.push_back(r.name_at);
    snapshot->rows.push_back(std::move(r));
  }
  ++picker_loads;
  return std::shared_ptr<const PickerSnapshot>(std::move(snapshot));
}

std::shared_ptr<const PickerSnapshot> cached_snapshot(const db::pool::PoolHandle& pool) {
  std::lock_guard lock(picker_slots_mutex);
  std::erase_if(picker_slots, [](const PickerSlot& s) { return s.pool.expired(); });
  for (const auto& slot : picker_slots) {
    if (slot.pool.lock() == pool) return slot.snapshot;
  }
  return nullptr;
}

void store_snapshot(const db::pool::PoolHandle& pool, std::shared_ptr<const PickerSnapshot> snapshot) {
  std::lock_guard lock(picker_slots_mutex);
  for (auto& slot : picker_slots) {
    if (slot.pool.lock() == pool) {
      slot.snapshot = std::move(snapshot);
      return;
    }
  }
  picker_slots.push_back({pool, std::move(snapshot)});
}

// The first place at or after `from` where `needle` (not empty) begins. memmem walks a short needle a byte at a
// time; this compares sixteen places at once by the needle's first and last bytes, and only the places where both
// agree are compared whole.
std::size_t find_from(std::string_view text, std::size_t from, std::string_view needle) {
  const std::size_t n = needle.size();
  if (n == 0 || text.size() < n || from > text.size() - n) return std::string_view::npos;
  const std::size_t last_start = text.size() - n;
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[n - 1]);
  for (; i + 15 <= last_start; i += 16) {
    const __m128i starts = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    const __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i + n - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(starts, first), _mm_cmpeq_epi8(ends, last))));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (n <= 2 || std::memcmp(text.data() + at + 1, needle.data() + 1, n - 2) == 0) return at;
      mask &= mask - 1;
    }
  }
#endif
  const void* found = memmem(text.data() + i, text.size() - i, needle.data(), n);
  return found == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

// The last row that starts at or before `at`. Matches come in text order, so the search gallops forward from
// the row of the previous match (`cursor`, 0 at first) and stays within a few cache lines of it, where a search
// of every start would miss the cache at each step for each of thousands of hits.
std::optional<std::size_t> row_at(const std::vector<std::size_t>& starts, std::size_t at, std::size_t& cursor) {
  if (starts.empty() || starts[cursor] > at) return std::nullopt;
  std::size_t from = cursor, step = 1;
  while (from + step < starts.size() && starts[from + step] <= at) {
    from += step;
    step *= 2;
  }
  const auto end = starts.begin() + static_cast<std::ptrdiff_t>(std::min(from + step, starts.size()));
  const auto next = std::upper_bound(starts.begin() + static_cast<std::ptrdiff_t>(from), end, at);
  cursor = static_cast<std::size_t>(next - starts.begin()) - 1;
  return cursor;
}

// The row of the match at `at` whose `length` bytes lie inside one field, with its rank; none when the match
// crosses from one field into the next.
std::optional<std::pair<std::size_t, int>> field_match(const PickerSnapshot& s, std::size_t at, std::size_t length,
                                                       std::size_t& cursor) {
  const auto index = row_at(s.starts, at, cursor);
  if (!index) return std::nullopt;
  const PickerRow& r = s.rows[*index];
  const std::size_t field_at = at < r.address_at ? r.name_at : r.address_at;
  const std::size_t field_end = at < r.address_at ? r.address_at : r.end_at;
  if (at + length > field_end) return std::nullopt;
  const int rank = at > field_at && s.text[at - 1] == ' ' ? 0 : 1;
  return std::pair{*index, rank};
}

// The snapshot of the rows as committed now, read again when either table changed since the cached one.
std::expected<std::shared_ptr<const PickerSnapshot>, std::string> current_snapshot(const db::pool::PoolHandle& pool,
                                                                                 db::Connection& conn) {
  // The stamp is read before the rows: a change committed in between shows at the next call as a newer stamp.
  auto stamp = table_stamp(conn);
  if (!stamp) return std::unexpected(stamp.error());
  auto snapshot = cached_snapshot(pool);
  if (!snapshot || snapshot->stamp != *stamp) {
    auto loaded = load_rows(conn, std::move(*stamp));
    if (!loaded) return std::unexpected(loaded.error());
    snapshot = *loaded;
    store_snapshot(pool, snapshot);
  }
  return snapshot;
}

// Calls `on_hit(row index, rank)` once per row holding the query, in row order.
template <typename OnHit>
void each_hit(const PickerSnapshot& snapshot, std::string_view lowered_query, OnHit on_hit) {
  if (lowered_query.empty()) return;
  const std::string& text = snapshot.text;
  std::optional<std::size_t> current;
  int current_rank = 1;
  std::size_t from = 0, cursor = 0;
  for (;;) {
    const std::size_t at = find_from(text, from, lowered_query);
    if (at == std::string_view::npos) break;
    from = at + 1;
    const auto match = field_match(snapshot, at, lowered_query.size(), cursor);
    if (!match) continue;
    if (current != match->first) {
      if (current) on_hit(*current, current_rank);
      current = match->first;
      current_rank = match->second;
    } else {
      current_rank = std::min(current_rank, match->second);
    }
  }
  if (current) on_hit(*current, current_rank);
}

// The ids of the address books whose contacts are searched now.
std::expected<std::unordered_set<std::string>, std::string> synchronised_books(db::Connection& conn) {
  auto stmt = conn.prepare(db::Cached{"SELECT id FROM address_books WHERE is_sync = 1"});
  if (!stmt) return std::unexpected(stmt.error().text());
  std::unordered_set<std::string> books;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    books.insert(stmt->column_text(0));
  }
  return books;
}

}  // namespace

std::expected<std::vector<Hit>, std::string> find(const db::pool::PoolHandle& pool, db::Connection& conn,
                                                  std::string_view lowered_query) {
  auto snapshot = current_snapshot(pool, conn);
  if (!snapshot) return std::unexpected(snapshot.error());
  std::vector<Hit> hits;
  each_hit(**snapshot, lowered_query, [&](std::size_t row, int rank) { hits.push_back({(*snapshot)->rows[row].id, rank}); });
  return hits;
}

std::expected<std::vector<std::string>, std::string> listed_contact_ids(const db::pool::PoolHandle& pool,
                                                                        db::Connection& conn,
                                                                        std::string_view lowered_query,
                                                                        std::optional<std::size_t> limit) {
  auto loaded = current_snapshot(pool, conn);
  if (!loaded) return std::unexpected(loaded.error());
  const PickerSnapshot& snapshot = **loaded;
  auto synced = synchronised_books(conn);
  if (!synced) return std::unexpected(synced.error());
  std::vector<bool> book_listed(snapshot.books.size());
  for (std::size_t i = 0; i < snapshot.books.size(); ++i) book_listed[i] = synced->contains(snapshot.books[i]);

  struct Listed {
    int rank;
    std::uint32_t place;
    std::size_t row;
  };
  std::vector<Listed> listed;
  each_hit(snapshot, lowered_query, [&](std::size_t row, int rank) {
    const PickerRow& r = snapshot.rows[row];
    if (r.place != kUnlisted && book_listed[r.book]) listed.push_back({rank, r.place, row});
  });
  // Ranks first, then the contacts' order; a contact found by two search rows is answered twice, as the join
  // of every hit to its contact answers it.
  const auto before = [](const Listed& a, const Listed& b) { return std::tie(a.rank, a.place) < std::tie(b.rank, b.place); };
  const std::size_t count = limit ? std::min(*limit, listed.size()) : listed.size();
  std::partial_sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(count), listed.end(), before);
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(snapshot.rows[listed[i].row].id);
  return ids;
}

namespace testing {
std::size_t loads() { return picker_loads.load(); }
}  // namespace testing

}  // namespace brimlet::contacts::picker_index
