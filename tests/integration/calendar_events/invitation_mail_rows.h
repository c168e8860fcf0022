#pragma once
// An invitation mail as the mail sync stores it: the message in the account's inbox and its calendar file (METHOD
// REQUEST, the event named by UID, the address invited) as an attachment whose content is kept.
#include <string>

#include "../../unit/db/db_test_support.h"

namespace brimlet::testing {

inline void insert_invitation_mail(const db::pool::PoolHandle& pool, const std::string& account_id,
                                   const std::string& id, const std::string& uid, const std::string& invited) {
  static int next_uid = 0;
  test::exec(pool, "INSERT INTO messages (id, account_id, message_id, thread_id, sync_status, created_at, updated_at) "
                   "VALUES ('" + id + "', '" + account_id + "', '<" + id + "@example.test>', 't-" + id +
                       "', 'synced', 't', 't')");
  test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', 'inbox', " +
                       std::to_string(++next_uid) + ")");
  const std::string ics = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:" + uid +
                          "\r\nDTSTART:20270106T090000Z\r\nDTEND:20270106T100000Z\r\nSUMMARY:Weekly\r\n"
                          "ORGANIZER:mailto:bob@example.test\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" + invited +
                          "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  test::exec(pool, "INSERT INTO attachments (id, message_id, mime_type, part_id, method, content, created_at) VALUES "
                   "('" + id + "-2', '" + id + "', 'text/calendar', '2', 'REQUEST', CAST('" + ics + "' AS BLOB), 'c')");
}

}  // namespace brimlet::testing
