#pragma once
// What the push reads from People batch answers before it writes a row: how items are cut into batches and a
// remainder of single calls, the verdict of one created item, whether a created answer can be matched to its
// request by position (content keys and fingerprints), and which deletions a 404 answer names. Pure functions.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::contacts::google_sync {

// Consecutive batches over 0 .. n-1 and the remainder [tail, n) left to single calls.
struct BatchPlan {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> batches;
  std::uint64_t tail = 0;
  std::uint64_t end = 0;
  friend bool operator==(const BatchPlan&, const BatchPlan&) = default;
};
BatchPlan plan_create_batches(std::uint64_t n, std::uint64_t smallest, std::uint64_t largest);

// The item's "status"."code" when it is an integer of 64 bits, else 0.
std::int64_t batch_item_code(const nlohmann::json& item);

struct BatchItemOutcome {
  enum class Kind { Created, Rejected, Exhausted, Unknown };
  Kind kind = Kind::Unknown;
  const nlohmann::json* person = nullptr;  // into the item, for Created
};
BatchItemOutcome classify_batch_item(const nlohmann::json& item);
std::string_view outcome_name(BatchItemOutcome::Kind kind);

struct CompareKey {
  enum class Kind { Email, Name, Phone };
  Kind kind = Kind::Email;
  std::string first, second;
  friend bool operator==(const CompareKey&, const CompareKey&) = default;
};
struct Fingerprint {
  std::optional<CompareKey> email, name, phone;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

std::optional<std::string> first_value(const nlohmann::json& person, std::string_view list, std::string_view field);
std::optional<CompareKey> email_key(const nlohmann::json& person);
std::optional<CompareKey> name_key(const nlohmann::json& person);
std::optional<CompareKey> phone_key(const nlohmann::json& person);
Fingerprint full_fingerprint(const nlohmann::json& person);
// E-mail, else name, else phone.
std::optional<CompareKey> primary_key(const nlohmann::json& person);
// True when the key at `position` is present and another position holds an equal one.
bool verify_batch_created(const std::vector<std::optional<CompareKey>>& keys, std::size_t position);

// A created answer checked against its request bodies: held whole, or a flag per position (verified: the item's
// verdict may be written to its row) and whether uncertain and refused items were mixed.
struct CreateAnswerCheck {
  bool held = false;
  std::vector<bool> verified;
  bool mixed = false;
};
CreateAnswerCheck check_create_answer(const std::vector<nlohmann::json>& bodies, const nlohmann::json& created);

// The positions a 404 answer of a batch deletion names as missing, sorted and distinct; none when the body cannot
// be read so.
std::optional<std::vector<std::size_t>> read_delete_culprits(std::string_view body, std::size_t requested);

}  // namespace brimlet::contacts::google_sync
