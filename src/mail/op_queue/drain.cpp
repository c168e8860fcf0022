#include "mail/op_queue/drain.h"

#include <chrono>

namespace brimlet::mail::op_queue::drain_detail {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string optional_number(const std::optional<std::int64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

asio::awaitable<void> append_backoff(db::pool::PoolHandle pool, const PendingOp& op, const std::string& text) {
  const std::uint32_t failures = next_append_failures(op);
  const std::int64_t retry_at = unix_now() + append_backoff_seconds(failures);
  logging::warn(kDrainLogTarget, "[OpQueue] APPEND transport — op 보존·drain 계속 id={} append_transport_failures={}: {}", op.id,
                failures, text);
  auto written = co_await mark_append_transport(pool, op.id, op.payload, text, AppendRetryMeta{failures, retry_at});
  if (written) co_return;
  logging::warn(kDrainLogTarget, "[OpQueue] APPEND 실패 기록 실패 id={}: {}", op.id, written.error());
  auto marked = co_await mark_transport(pool, op.id, text);
  (void)marked;
}

}  // namespace brimlet::mail::op_queue::drain_detail
