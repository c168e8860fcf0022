#pragma once
// The Dovecot fixture with a relay between the queue's sessions and the server, so that a test sees the commands
// the queue sends, can hold the answer to one of them, or cut the server off.
#include <optional>

#include "dovecot_fixture.h"
#include "support/imap_relay.h"

namespace brimlet::mail::op_queue {

class OpQueueRelay : public OpQueueDovecot {
 protected:
  int queue_port() override {
    relay.emplace(peers.dir + "/tls", static_cast<std::uint16_t>(peers.imap_port));
    return relay->port();
  }

  // Messages seeded through the server in one MULTIAPPEND per 500 (Message-IDs <app-0@example.test>, ...), all
  // \Seen; the folder row carries the server's UIDVALIDITY.
  std::uint32_t seeded_folder(const std::string& id, const std::string& path, int count) {
    const std::string command = "python3 " + std::string(BRIMLET_SOURCE_DIR) + "/tests/peers/seed-append.py " +
                                peers.imap_host + " " + std::to_string(peers.imap_port) + " alice alicepw '" + path +
                                "' " + std::to_string(count) + " > /dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    auto status = run(imap_client::select_folder(*checker, path));
    EXPECT_TRUE(status) << status.error();
    test::exec(pool, "INSERT INTO folders (id, account_id, name, full_path, uid_validity, created_at, updated_at) "
                     "VALUES ('" + id + "', '" + account + "', '" + path + "', '" + path + "', " +
                         std::to_string(*status->uid_validity) + ", '2024-01-01', '2024-01-01')");
    return *status->uid_validity;
  }

  std::optional<testing::ImapRelay> relay;
};

}  // namespace brimlet::mail::op_queue
