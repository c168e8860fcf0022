#include "mail/op_queue/drain_rules.h"

#include <limits>
#include <set>

#include "logging/log.h"

namespace brimlet::mail::op_queue {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";
}

std::vector<KeyedOp> with_keys(std::vector<PendingOp> ops) {
  std::vector<KeyedOp> out;
  out.reserve(ops.size());
  for (auto& op : ops) {
    auto keys = blocking_keys(op);
    out.push_back({std::move(op), std::move(keys)});
  }
  return out;
}

GenerationVerdict generation_verdict(const PendingOp& op, std::optional<std::uint32_t> reported) {
  const auto run_if_reported = reported ? GenerationVerdict::Run : GenerationVerdict::ServerUnknown;
  switch (op.op_kind) {
    case OpKind::Move: {
      auto p = op.parse_payload<MovePayload>();
      if (!p) return GenerationVerdict::Run;
      bool any_uid = false;
      for (const auto& item : p->items) any_uid = any_uid || item.original_uid.has_value();
      if (!any_uid) return run_if_reported;
      break;
    }
    case OpKind::Expunge: {
      auto p = op.parse_payload<ExpungePayload>();
      if (!p) return GenerationVerdict::Run;
      if (p->uids.empty()) return run_if_reported;
      break;
    }
    default:
      return GenerationVerdict::Run;
  }
  if (!op.source_uid_validity) return GenerationVerdict::Legacy;
  if (!reported) return GenerationVerdict::ServerUnknown;
  if (*op.source_uid_validity != static_cast<std::int64_t>(*reported)) return GenerationVerdict::Stale;
  return GenerationVerdict::Run;
}

std::vector<KeyedOp> drop_lease_held(std::vector<KeyedOp> ops, DrainReport& report) {
  std::set<std::string> held;
  std::vector<KeyedOp> kept;
  kept.reserve(ops.size());
  for (auto& k : ops) {
    if (k.op.leased || is_blocked(k.keys, held)) {
      logging::info(kTarget, "[OpQueue] 다른 drain 이 잡은 op 또는 그 후행 op 제외 id={} leased={}", k.op.id,
                    k.op.leased);
      held.insert(k.keys.begin(), k.keys.end());
      ++report.skipped;
      continue;
    }
    kept.push_back(std::move(k));
  }
  return kept;
}

std::vector<FolderGroup> folder_groups(std::vector<KeyedOp> ops) {
  std::vector<FolderGroup> groups;
  for (auto& k : ops) {
    if (groups.empty() || groups.back().folder_id != k.op.folder_id) groups.push_back({k.op.folder_id, {}});
    groups.back().ops.push_back(std::move(k));
  }
  return groups;
}

std::uint32_t next_append_failures(const PendingOp& op) {
  auto meta = parse_payload_text<AppendRetryMeta>(op.payload);
  if (!meta) return 1;
  if (meta->append_transport_failures == std::numeric_limits<std::uint32_t>::max()) return meta->append_transport_failures;
  return meta->append_transport_failures + 1;
}

std::int64_t append_backoff_seconds(std::uint32_t failures) {
  if (failures < 1 || failures > 4) return kAppendBackoffBaseSeconds;
  std::int64_t wait = kAppendBackoffBaseSeconds;
  for (std::uint32_t i = 1; i < failures; ++i) wait *= 4;
  return wait;
}

}  // namespace brimlet::mail::op_queue
