#pragma once
// The pure decisions of a drain pass: fixed limits, the UIDVALIDITY generation check, leaving out rows another
// pass holds, folder groups and the back-off of failed Sent-copy uploads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/op_queue/executor.h"
#include "mail/op_queue/types.h"

namespace brimlet::mail::op_queue {

inline constexpr std::int64_t kRejectionLimit = 8;
inline constexpr double kAgeLimitDays = 14.0;
inline constexpr std::int64_t kAppendBackoffBaseSeconds = 300;

inline constexpr std::string_view kHoldCompensation = "보상 미완 — 폐기 보류";
inline constexpr std::string_view kHoldLegacyCompensation = "legacy 보상 미완 — 폐기 보류";
inline constexpr std::string_view kHoldServerUnknown = "SELECT 가 UIDVALIDITY 를 보고하지 않음 — UID op 보류";

// An operation of the pass with its blocking keys, computed once.
struct KeyedOp {
  PendingOp op;
  std::vector<std::string> keys;
};

std::vector<KeyedOp> with_keys(std::vector<PendingOp> ops);

GenerationVerdict generation_verdict(const PendingOp& op, std::optional<std::uint32_t> reported);

// Leaves out rows leased elsewhere and every later row sharing a key with one of them; each counts as skipped.
std::vector<KeyedOp> drop_lease_held(std::vector<KeyedOp> ops, DrainReport& report);

struct FolderGroup {
  std::string folder_id;
  std::vector<KeyedOp> ops;
};
// Runs of consecutive operations on the same folder, in order; a folder may give several groups.
std::vector<FolderGroup> folder_groups(std::vector<KeyedOp> ops);

// Failure count after one more failed upload (saturating), from the payload; 1 when it cannot be read.
std::uint32_t next_append_failures(const PendingOp& op);
// 300 s, 1200 s, 4800 s, 19200 s for the first four failures; 300 s again from the fifth on.
std::int64_t append_backoff_seconds(std::uint32_t failures);

}  // namespace brimlet::mail::op_queue
