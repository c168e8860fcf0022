#pragma once
// The store fixture with what the organising commands need around it: messages and memberships written directly,
// the queue rows read back as JSON, the kicks recorded instead of started, and the change events heard.
#include <nlohmann/json.hpp>

#include <string>
#include <tuple>
#include <vector>

#include "../mail_op_queue/queue_fixture.h"
#include "commands/mail/context.h"
#include "platform/app_handle.h"

namespace brimlet::test {

class OrganiseTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    add_folder("trash", "acc", "Trash", "trash");
    add_folder("local", "acc", "__local__:outbox", "outbox");
    exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'local'");
    add_folder("gall", "gacc", "____ALL_MAIL____", "all_mail");
    add_folder("glabel", "gacc", "Label_1");
    add_folder("gcat", "gacc", "CATEGORY_SOCIAL", "category_social");
    add_folder("gtrash", "gacc", "TRASH", "trash");
    app.listen("db:mail_changed", [this](const nlohmann::json& payload) { events.push_back(payload); });
    ctx = commands::mail::OrganiseContext::with_queue(pool, app);
    ctx.kick = [this](db::pool::PoolHandle, std::string account, bool gmail) {
      kicks.emplace_back(std::move(account), gmail);
    };
  }

  // A message with optional Message-ID header and Gmail id; "" leaves a column NULL.
  void message(const std::string& id, const std::string& account, const std::string& header = "",
               const std::string& remote = "", const std::string& sync_status = "synced") {
    auto text = [](const std::string& v) { return v.empty() ? std::string("NULL") : "'" + v + "'"; };
    exec(pool, "INSERT INTO messages (id, account_id, message_id, remote_id, thread_id, sync_status, created_at, "
               "updated_at) VALUES ('" + id + "', '" + account + "', " + text(header) + ", " + text(remote) +
                   ", 't-" + id + "', '" + sync_status + "', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  }
  std::string folders_of(const std::string& message_id) {
    return q("SELECT COALESCE(group_concat(folder_id, ','), '') FROM (SELECT folder_id FROM message_bridge WHERE "
             "message_id = '" + message_id + "' ORDER BY folder_id)");
  }
  // Every queued operation as (kind, folder, message id or "NULL", payload JSON), in id order.
  std::vector<std::tuple<std::string, std::string, std::string, nlohmann::json>> ops() {
    std::vector<std::tuple<std::string, std::string, std::string, nlohmann::json>> out;
    auto conn = run(pool->acquire());
    auto stmt = conn->get().prepare(
        "SELECT op_kind, folder_id, COALESCE(message_id, 'NULL'), payload FROM mail_pending_ops ORDER BY id");
    while (*stmt->step())
      out.emplace_back(stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                       nlohmann::json::parse(stmt->column_text(3)));
    return out;
  }
  // Refuses every queue insert after `allowed` rows exist: a queue failure in the middle of a call.
  void refuse_enqueue_after(int allowed) {
    exec(pool, "CREATE TRIGGER refuse_ops BEFORE INSERT ON mail_pending_ops WHEN (SELECT COUNT(*) FROM "
               "mail_pending_ops) >= " + std::to_string(allowed) + " BEGIN SELECT RAISE(ABORT, 'queue refused'); END");
  }

  platform::AppHandle app = platform::AppHandle::create();
  std::vector<nlohmann::json> events;
  std::vector<std::pair<std::string, bool>> kicks;
  commands::mail::OrganiseContext ctx;
};

}  // namespace brimlet::test
