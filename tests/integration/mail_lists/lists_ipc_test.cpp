// The search, count and rebuild commands over IPC on a running instance whose database holds a seeded mailbox.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/pool.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/seeded_mailbox.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::event_lines;
using testing::eventually;
using testing::Process;
using testing::Sandbox;

// Seeds 600 messages directly into the database of a running instance, then checks its commands'
// answers against each other and against SQL on the same store. The number of threads met while
// paging through one search is the yardstick: the search count has to equal it before the index
// rebuild and again after it. In between come two refused requests and the counts of one folder by
// message and by thread. The event listener has to be subscribed before the rebuild starts,
// because the progress is read from its output.
TEST(ListsIpc, SearchCountsAndRebuildOnASeededInstance) {
  // The index rebuild over the whole seeded mailbox is one call: the unoptimised sanitizer build needs longer.
  Sandbox sandbox{{.prefix = "brimlet-lists", .machine = std::string("lists-machine"), .patience = 120s}};
  auto instance = testing::start(sandbox, "instance");
  ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).code, 0);
  auto pool = testing::open_app_pool(sandbox);
  auto box = testing::seed_mailbox(pool, {.messages = 600});

  // One page, then the rest by cursor; the count agrees with the walk.
  Json request{{"query", "meeting"}, {"account_id", box.imap_account}, {"limit", 7}};
  // A hundred pages of 7 make 700 threads, more than the 600 messages asked for could form, so a
  // sound walk ends on a short page. A cursor that did not advance would run into the guard with
  // 700 counted and fail the comparison with the count below.
  std::size_t walked = 0;
  for (int guard = 0; guard < 100; ++guard) {
    auto page = call(sandbox, "search_threads", {{"request", request}});
    ASSERT_EQ(page.code, 0) << page.value.dump();
    ASSERT_TRUE(page.value.is_array()) << page.value.dump();
    if (guard == 0) {
      ASSERT_FALSE(page.value.empty());
      // The result's members reach the client in their fixed order.
      auto text = testing::call_text(sandbox, "search_threads", {{"request", request}}).text;
      // An ordered_json keeps the members as they stand in the text, where Json would sort them by
      // key. Parsing without exceptions turns bad text into a value that is no array, so the next
      // assertion can print it.
      auto results = nlohmann::ordered_json::parse(text, nullptr, false);
      ASSERT_TRUE(results.is_array() && !results.empty()) << text;
      EXPECT_EQ(testing::member_names(results[0].dump()),
                (std::vector<std::string>{"thread_id", "latest_message_id", "account_id", "subject", "from_addr",
                                          "from_name", "date", "preview", "match_count", "message_count",
                                          "folder_ids", "has_attachment", "has_unread", "has_flagged",
                                          "has_high_priority", "invite_type", "matched_message_ids"}))
          << text;
    }
    walked += page.value.size();
    // With an exact multiple of 7, say 14 threads, the third page is empty and the walk ends here,
    // before back() is called on an empty array.
    if (page.value.size() < 7) break;
    const auto& last = page.value.back();
    request["before_date"] = last["date"];
    // The cursor is the last row's date together with its account id and thread id joined by the
    // byte 0x01. Both members are overwritten on each round, while the query, account and limit
    // stay the same.
    request["before_thread_id"] = last["account_id"].get<std::string>() + "\x01" + last["thread_id"].get<std::string>();
  }
  // This request carries neither limit nor cursor, so the answer covers the whole result and not
  // one page.
  auto counted = call(sandbox, "count_search_threads",
                      {{"request", {{"query", "meeting"}, {"account_id", box.imap_account}}}});
  ASSERT_EQ(counted.code, 0) << counted.value.dump();
  ASSERT_TRUE(counted.value.is_number()) << counted.value.dump();
  EXPECT_EQ(counted.value.get<std::size_t>(), walked);

  auto refused = call(sandbox, "search_threads",
                      {{"request", {{"query", "x"}, {"account_id", box.imap_account}, {"folder_id", "g-inbox"}}}});
  EXPECT_EQ(refused.code, 1);
  ASSERT_TRUE(refused.value.is_object()) << refused.value.dump();
  EXPECT_EQ(refused.value["message"], "error.mail.search_folder_not_in_account");

  auto conn = testing::open_app_db(sandbox, 5000ms);
  // The scope repeats a list request, page size included, but the count must cover every
  // membership row of the folder and not stop at 5.
  auto scope = call(sandbox, "count_list_scope",
                    {{"scope", {{"list", {{"folder_id", "i-inbox"}, {"per_page", 5}}}, {"thread", false}}}});
  ASSERT_EQ(scope.code, 0) << scope.value.dump();
  EXPECT_EQ(std::to_string(scope.value.get<long long>()),
            testing::scalar(conn, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = 'i-inbox'"));
  auto threads = call(sandbox, "count_list_scope",
                      {{"scope", {{"list", {{"folder_id", "i-inbox"}, {"per_page", 5}}}, {"thread", true}}}});
  // Strictly fewer threads than messages: this holds only while the seeded inbox has at least one
  // thread with two messages in it.
  EXPECT_LT(threads.value.get<long long>(), scope.value.get<long long>());
  // Here the scope is an array, with the list request first and the thread flag second, instead of
  // an object with named members.
  auto virtual_thread = call(sandbox, "count_list_scope",
                             {{"scope", Json::array({{{"folder_id", "virtual:unread"}, {"per_page", 5},
                                                      {"account_id", box.imap_account}},
                                                     true})}});
  ASSERT_TRUE(virtual_thread.value.is_object()) << virtual_thread.value.dump();
  EXPECT_EQ(virtual_thread.value["message"], "error.mail.virtual_mailbox_thread_unsupported");

  // The rebuild reports its progress to every window.
  auto events = std::make_unique<Process>(sandbox, std::vector<std::string>{"events"}, "events");
  // The listener may not be subscribed yet when the first change is made, so the setting is
  // written again on each try until one event shows up in its output.
  ASSERT_TRUE(eventually([&] {
    call(sandbox, "set_setting", {{"scope", "general"}, {"key", "zoomLevel"}, {"value", 1}});
    return events->out().find("db:settings_changed") != std::string::npos;
  }));
  auto rebuilt_text = testing::call_text(sandbox, "rebuild_fts_index", Json::object());
  ASSERT_EQ(rebuilt_text.code, 0) << rebuilt_text.text;
  EXPECT_EQ(testing::member_names(rebuilt_text.text), (std::vector<std::string>{"total", "indexed", "took_ms"}))
      << rebuilt_text.text;
  auto rebuilt = testing::Called{0, Json::parse(rebuilt_text.text)};
  // The rebuild is not limited to an account, so it is compared with all rows of messages and not
  // just those of the searched account.
  auto total = std::stoll(testing::scalar(conn, "SELECT COUNT(*) FROM messages"));
  EXPECT_EQ(rebuilt.value["total"], total);
  EXPECT_EQ(rebuilt.value["indexed"], total);
  ASSERT_TRUE(eventually([&] { return events->out().find("fts:rebuild_progress") != std::string::npos; }));
  // The last report is known by its done figure equalling the total. A dump without indentation
  // puts no space after the colon, so for 600 messages the text looked for is "done":600.
  bool saw_end = eventually([&] {
    for (const auto& line : event_lines(*events))
      if (line.dump().find("fts:rebuild_progress") != std::string::npos &&
          line.dump().find("\"done\":" + std::to_string(total)) != std::string::npos)
        return true;
    return false;
  });
  EXPECT_TRUE(saw_end) << events->out();
  EXPECT_EQ(call(sandbox, "count_search_threads",
                 {{"request", {{"query", "meeting"}, {"account_id", box.imap_account}}}})
                .value.get<std::size_t>(),
            walked);
  pool->close();
}

}  // namespace
}  // namespace brimlet
