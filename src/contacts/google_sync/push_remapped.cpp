// Rows the recovery linked to the person their lost create made are still dirty: pushed as they are, each would
// send the whole contact again. Their server copies are read in batches and compared with the local contact through
// the mapping the push itself uses; a row whose copy already holds its content takes the server's etag and is
// clean, under the generation read right after the linking so that a newer edit is still pushed.
#include <map>

#include "contacts/google_sync/push_steps.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "gmail/contacts/decode.h"
#include "logging/log.h"

namespace brimlet::contacts::google_sync {
namespace {

using nlohmann::json;
// Tries to spare linked rows a needless update. Rows without a generation are set aside, the
// others are looked up in chunks of this size, and each gets one verdict that is only counted and
// logged. Settling is an optimization, so any doubt about a row leaves it dirty for the ordinary
// update. Only an authorization failure or a cancellation is returned as an error.
constexpr std::size_t kBatchGetChunk = 200;
// The members an update writes: photos and metadata never make a row differ.
constexpr const char* kComparedMembers[] = {"names",     "nicknames", "emailAddresses", "phoneNumbers",
                                            "organizations", "addresses", "biographies", "urls",
                                            "birthdays", "events",    "relations",      "imClients"};

// Unless the run ends early, each row lands in exactly one counter, so the counters add up to the
// number of rows given.
struct RemapCounts {
  std::size_t settled = 0, lookup_failed = 0, missing = 0, differs = 0, generation_miss = 0, no_generation = 0;
};

// A member held by one side only is a difference, even if it is an empty array; one absent from
// both is not. Arrays compare in order, so the same two phone numbers in swapped order count as
// different and the row is pushed.
bool same_written_members(const json& a, const json& b) {
  for (const char* member : kComparedMembers) {
    const bool in_a = a.is_object() && a.contains(member);
    const bool in_b = b.is_object() && b.contains(member);
    if (in_a != in_b) return false;
    // Reached only when both sides hold the member: the const operator[] must not be used with a
    // missing key.
    if (in_a && a[member] != b[member]) return false;
  }
  return true;
}

// Only `settled` means the row was changed here. `generation_miss` also stands for an adoption
// that failed to be written.
enum class Compared { settled, missing, differs, generation_miss };

// Cheap checks on the server copy come first, then the local read, and the one write last, so
// every early return leaves the row untouched.
asio::awaitable<Compared> compare_one(db::pool::PoolHandle pool, const RemappedRow& row,
                                      const std::map<std::string, const json*>& persons) {
  const auto found = persons.find(row.resource_name);
  if (found == persons.end()) co_return Compared::missing;
  const json& server = *found->second;
  const auto etag = server.find("etag");
  // Without a usable etag there is nothing to adopt, whatever the content. The type test must
  // precede get_ref, which throws on a value that is not a string.
  if (etag == server.end() || !etag->is_string() || etag->get_ref<const std::string&>().empty()) co_return Compared::differs;
  auto person = gmail::contacts::decode::person(server);
  if (!person) co_return Compared::differs;
  auto detail = co_await provider::get_contact_detail(pool, row.id);
  if (!detail) {
    logging::debug(kPushTarget, "[GContacts] 되매핑 비교용 로컬 상세 읽기 실패 — 다름 처리: id={} {}", row.id, detail.error());
    co_return Compared::differs;
  }
  const auto mapped = gmail::contacts::map::map_person(*person);
  if (!mapped || mapped->deleted) co_return Compared::differs;
  // Both sides pass through the same mapping, so what it drops or normalizes cannot show up as a
  // difference. The raw server JSON would differ by its metadata alone.
  const json theirs = gmail::contacts::map::to_person(mapped->fields, mapped->display_name);
  const json mine = gmail::contacts::map::to_person(detail->to_field_inputs(), detail->display_name);
  if (!same_written_members(theirs, mine)) co_return Compared::differs;
  std::string server_etag = etag->get<std::string>();
  // The generation guards against an edit made since the linking. If it was T1 and the user's edit
  // has moved `updated_at` to T2, nothing is adopted and the row stays dirty with the newer edit.
  auto adopted = co_await storage::adopt_server_etag_if_unchanged(pool, row.id, row.generation, std::move(server_etag),
                                                                  mapped->display_name);
  if (!adopted) {
    logging::warn(kPushTarget, "[GContacts] 되매핑 정리 기록 실패 — 종전 수정 push 로: id={} {}", row.id, adopted.error());
    co_return Compared::generation_miss;
  }
  co_return *adopted ? Compared::settled : Compared::generation_miss;
}

}  // namespace

asio::awaitable<GResult<void>> settle_remapped_unchanged(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                         const std::vector<RemappedRow>& rows) {
  RemapCounts counts;
  // Pointers into the caller's `rows`, which must stay alive and unchanged until this coroutine
  // ends.
  std::vector<const RemappedRow*> comparable;
  for (const auto& row : rows) {
    // A row with no generation could not be protected from a newer edit at adoption, so it is
    // never compared.
    if (row.generation) {
      comparable.push_back(&row);
    } else {
      ++counts.no_generation;
    }
  }
  if (comparable.empty()) {
    if (!rows.empty()) {
      logging::warn(kPushTarget, "[GContacts] 되매핑 일괄 비교 생략 — 세대 미확보 {}건(종전 수정 push)", counts.no_generation);
    }
    co_return GResult<void>{};
  }
  // With 450 comparable rows the chunks are 0 to 200, 200 to 400 and 400 to 450, the last cut
  // short by the min below.
  for (std::size_t start = 0; start < comparable.size(); start += kBatchGetChunk) {
    auto stopped = check_client_cancel(client);
    if (!stopped) co_return stopped;
    const std::size_t stop = std::min(comparable.size(), start + kBatchGetChunk);
    std::vector<std::string> names;
    for (std::size_t i = start; i < stop; ++i) names.push_back(comparable[i]->resource_name);
    auto read = [&client, names]() { return client.batch_get_people(names); };
    auto answer = co_await push_retry(client, "people.batchGet", read);
    if (!answer) {
      if (stops_pass(answer.error())) co_return std::unexpected(std::move(answer.error()));
      // A failed lookup costs only its own chunk: its rows stay dirty and the next chunk is still
      // tried.
      counts.lookup_failed += stop - start;
      logging::warn(kPushTarget, "[GContacts] people.batchGet 실패 — {}건 종전 수정 push 로: {}", stop - start,
                    answer.error().display());
      continue;
    }
    // The values point into `answer`, which must not be changed while this chunk is compared.
    // Persons are matched by name and not by position, so a person left out of the answer does not
    // shift the others.
    std::map<std::string, const json*> persons;
    for (const auto& person : *answer) {
      const auto name = person.find("resourceName");
      if (name != person.end() && name->is_string()) persons.emplace(name->get<std::string>(), &person);
    }
    for (std::size_t i = start; i < stop; ++i) {
      const Compared verdict = co_await compare_one(pool, *comparable[i], persons);
      switch (verdict) {
        case Compared::settled: ++counts.settled; break;
        case Compared::missing: ++counts.missing; break;
        case Compared::differs: ++counts.differs; break;
        case Compared::generation_miss: ++counts.generation_miss; break;
      }
    }
  }
  // Of five rows with three settled, one missing and one without a generation, two are unsettled,
  // and the summary becomes a warning.
  const std::size_t unsettled =
      counts.lookup_failed + counts.missing + counts.differs + counts.generation_miss + counts.no_generation;
  if (unsettled > 0) {
    logging::warn(kPushTarget,
                  "[GContacts] 되매핑 일괄 비교: 정리 {} · 미정리 {}(조회 실패 {} · 응답 누락 {} · 내용 다름 {} · 재편집/세대 미스 {} · "
                  "세대 미확보 {}) — 미정리 행은 종전 수정 push",
                  counts.settled, unsettled, counts.lookup_failed, counts.missing, counts.differs, counts.generation_miss,
                  counts.no_generation);
  } else {
    logging::info(kPushTarget, "[GContacts] 되매핑 일괄 비교: {}건 서버와 같음 → 수정 push 생략(etag 채택·dirty=0)", counts.settled);
  }
  co_return GResult<void>{};
}

}  // namespace brimlet::contacts::google_sync
