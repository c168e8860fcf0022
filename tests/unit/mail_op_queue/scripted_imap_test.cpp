// The IMAP executor against a scripted server for answers a real server will not give on demand: a server without
// MOVE (the move is refused, never replaced by COPY or a plain EXPUNGE) and a SELECT without UIDVALIDITY (UID
// commands are held).
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/imap/scripted_server.h"
#include "mail/connection/connect.h"
#include "mail/imap_pool/connector.h"
#include "mail/op_queue/drain.h"
#include "mail/op_queue/imap_executor.h"
#include "queue_fixture.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::mail::op_queue {
namespace {

using namespace std::chrono_literals;
using brimlet::testing::ScriptedImapServer;
using sync::provider::SyncError;

rt::Runtime& runtime() {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  return rt::process_runtime();
}

class ScriptedImap : public test::QueueTest {
 protected:
  void connect_to(ScriptedImapServer& server) {
    const std::uint16_t port = server.port();
    imap_pool::install_connector([port](db::pool::PoolHandle, std::string)
                                     -> asio::awaitable<std::expected<imap_client::ImapSession, SyncError>> {
      auto stream = co_await connection::connect_tcp("imap", "127.0.0.1", port, rt::system_clock().now() + 30s,
                                                     std::make_shared<connection::StageCell>(), rt::system_clock());
      if (!stream) co_return std::unexpected(SyncError::connection("connect"));
      co_return imap_client::ImapSession(std::move(*stream), rt::system_clock());
    });
  }
  DrainReport drain(const std::string& account) {
    ImapExecutor executor;
    return rt::block_on(runtime().executor(), drain_with(executor, pool, account, rt::CancellationToken{}));
  }
  std::int64_t queue_move(const std::string& account, const std::string& source, const std::string& target) {
    return enqueue(account, NewOp{source, "m1", to_json_value(MovePayload{{{"m1", 5u, "h1@x"}}, target, "Archive"}),
                                  OpKind::Move});
  }
};

TEST_F(ScriptedImap, ServerWithoutMoveRefusesAndNothingElseIsTried) {
  test::exec(pool, "UPDATE folders SET uid_validity = 1 WHERE id = 'inbox'");
  const auto op = queue_move("acc", "inbox", "archive");
  ScriptedImapServer server({"C: SELECT INBOX", "S: * 3 EXISTS\r\n* OK [UIDVALIDITY 1] v\r\n* OK [UIDNEXT 9] n",
                             "S: $ OK SELECT done", "C: SELECT Archive",
                             "S: * 0 EXISTS\r\n* OK [UIDVALIDITY 4] v\r\n* OK [UIDNEXT 1] n", "S: $ OK SELECT done",
                             "C: SELECT INBOX", "S: * 3 EXISTS\r\n* OK [UIDVALIDITY 1] v", "S: $ OK SELECT done",
                             "C: UID MOVE 5 Archive", "S: $ BAD Unknown command MOVE", "HANG"});
  connect_to(server);
  auto report = drain("acc");
  EXPECT_EQ(report.rejected, 1u);
  EXPECT_EQ(col(op, "attempts"), "1");
  EXPECT_NE(col(op, "last_error").find("error.mail.move_failed: uids=5 target=Archive"), std::string::npos)
      << col(op, "last_error");
  for (const auto& line : server.received()) {
    EXPECT_EQ(line.find("COPY"), std::string::npos) << line;
    EXPECT_EQ(line.find("EXPUNGE"), std::string::npos) << line;
  }
  EXPECT_EQ(server.mismatch(), "");
}

TEST_F(ScriptedImap, SelectWithoutUidValidityHoldsUidCommands) {
  test::exec(pool, "UPDATE folders SET uid_validity = 1 WHERE id = 'inbox'");
  const auto op = queue_move("acc", "inbox", "archive");
  ScriptedImapServer server({"C: SELECT INBOX", "S: * 3 EXISTS", "S: $ OK SELECT done", "HANG"});
  connect_to(server);
  auto report = drain("acc");
  EXPECT_EQ(report.skipped, 1u);
  EXPECT_EQ(col(op, "last_error"), "SELECT 가 UIDVALIDITY 를 보고하지 않음 — UID op 보류");
  EXPECT_EQ(col(op, "attempts"), "0");
  EXPECT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.mismatch(), "");
}

}  // namespace
}  // namespace brimlet::mail::op_queue
