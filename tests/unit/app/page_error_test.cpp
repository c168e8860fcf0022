// What a calendar or contact command's failure looks like once it reaches the page: unknown ids become NOT_FOUND,
// the store's and the JSON library's words are dropped (they stay in the log), and every other failure, the
// framework's argument texts among them, is answered as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commands/page_error.h"

namespace brimlet::commands {
namespace {

using Json = nlohmann::ordered_json;

// The subsystem number picks the key's family: the same missing-row text becomes
// `error.calendar.not_found` for 33 and `error.contacts.not_found` for 20. A not-found key alone
// does not decide the code, since DATABASE stays DATABASE under `error.calendar.event_not_found`
// while INTERNAL turns into NOT_FOUND. A bare "database is locked" detail is kept there, but the
// same words behind "error returned from database:" are dropped.
TEST(PageError, UnknownIdsAreNotFoundAndStoreWordsStayInTheLog) {
  struct Case {
    const char* name;
    int subsystem;
    // An error is either an object or a plain string, and both forms appear here. `Json` keeps
    // insertion order and the results are compared as dumped text, so code, message and detail
    // must also come out in that order.
    Json in, out;
  } cases[] = {
      {"a missing row, calendar side", 33,
       {{"code", "INTERNAL"}, {"message", "error.internal.unknown"},
        {"detail", "no rows returned by a query that expected to return at least one row"}},
       {{"code", "NOT_FOUND"}, {"message", "error.calendar.not_found"}}},
      {"a missing row, contact side", 20,
       {{"code", "DATABASE"}, {"message", "error.database.query_failed"},
        {"detail", "raw_contacts no rows returned by a query that expected to return at least one row"}},
       {{"code", "NOT_FOUND"}, {"message", "error.contacts.not_found"}}},
      {"a refused reference", 18,
       {{"code", "INTERNAL"}, {"message", "error.internal.unknown"},
        {"detail", "error returned from database: (code: 787) FOREIGN KEY constraint failed"}},
       {{"code", "NOT_FOUND"}, {"message", "error.calendar.not_found"}}},
      {"a failed read under a not-found key stays the database's failure", 35,
       {{"code", "DATABASE"}, {"message", "error.calendar.event_not_found"}, {"detail", "database is locked"}},
       {{"code", "DATABASE"}, {"message", "error.calendar.event_not_found"}, {"detail", "database is locked"}}},
      {"a not-found key keeps its key and detail", 33,
       {{"code", "INTERNAL"}, {"message", "error.calendar.todo_not_found"}, {"detail", "todo_id=t"}},
       {{"code", "NOT_FOUND"}, {"message", "error.calendar.todo_not_found"}, {"detail", "todo_id=t"}}},
      {"a database failure keeps its key, not the driver's words", 32,
       {{"code", "DATABASE"}, {"message", "error.database.query_failed"},
        {"detail", "error returned from database: (code: 5) database is locked"}},
       {{"code", "DATABASE"}, {"message", "error.database.query_failed"}}},
      {"the driver's words as the message", 32,
       {{"code", "INTERNAL"}, {"message", "error returned from database: (code: 1) no such table: events"}},
       {{"code", "INTERNAL"}, {"message", "error.internal.unknown"}}},
      {"a server's failure is left alone", 33,
       {{"code", "NETWORK"}, {"message", "error.network.caldav_connect_failed"}, {"detail", "HTTP 503"}},
       {{"code", "NETWORK"}, {"message", "error.network.caldav_connect_failed"}, {"detail", "HTTP 503"}}},
      {"the framework's argument text, without the library's prefix", 18,
       "invalid args `request` for command `create_event`: [json.exception.type_error.302] missing field `attendees`",
       "invalid args `request` for command `create_event`: missing field `attendees`"},
      {"a text error in the store's words", 20, "error returned from database: (code: 19) UNIQUE constraint failed",
       {{"code", "INTERNAL"}, {"message", "error.internal.unknown"}}},
      // An id the page sent, echoed back, is cut (never inside a character) and says how long it was.
      {"a long id in the detail", 18,
       {{"code", "NOT_FOUND"}, {"message", "error.calendar.event_not_found"},
        {"detail", "event not found: " + std::string(182, 'a') + "\xed\x95\x9c" + std::string(1000, 'b')}},
       {{"code", "NOT_FOUND"}, {"message", "error.calendar.event_not_found"},
        {"detail", "event not found: " + std::string(182, 'a') + "…(1202 bytes)"}}},
      {"a long text error", 33, "error.calendar.refused: " + std::string(300, 'c'),
       "error.calendar.refused: " + std::string(176, 'c') + "…(324 bytes)"},
  };
  // The last two cases rest on a limit of 200 bytes, not characters. "event not found: " is 17
  // bytes, so with 182 letters the three-byte character starts after byte 199 and would cross the
  // limit; the cut steps back to 199, and the note gives the full 17 + 182 + 3 + 1000 = 1202. In
  // the other, 24 + 176 is exactly 200 of 324 bytes. The note itself comes on top of the limit.
  for (const auto& c : cases) {
    CommandError error{c.in};
    // The error is rewritten in place, so each case works on its own copy and the table stays as
    // written.
    settle_page_error("cmd", c.subsystem, error);
    EXPECT_EQ(error.value.dump(), c.out.dump()) << c.name;
  }
}

}  // namespace
}  // namespace brimlet::commands
