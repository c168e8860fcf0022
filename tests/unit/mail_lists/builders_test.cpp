// The list builders are pure: their text and ordered binds are checked here without a database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/storage/conversation_page.h"
#include "mail/storage/list_query.h"
#include "mail/storage/message_lists.h"

namespace brimlet::mail::storage {
namespace {

using list_query::Bind;
using list_query::ListQuery;
using models::HiddenThreadType;
using models::ListFilter;
using models::ListMessagesRequest;
using models::ListSortDirection;
using models::ListSortKey;

Bind text(std::string v) { return Bind{Bind::Text{std::move(v)}}; }
Bind integer(std::int64_t v) { return Bind{Bind::Int{v}}; }
Bind limit() { return Bind{Bind::Limit{}}; }

ListMessagesRequest decode(const char* json) { return nlohmann::json::parse(json).get<ListMessagesRequest>(); }

TEST(ListRequest, DecodesDefaultsAndRefusesMalformedValues) {
  auto minimal = decode(R"({"folder_id":"f","per_page":50,"unknown":1})");
  auto query = ListQuery::from(minimal);
  EXPECT_EQ(query.key, ListSortKey::date);
  EXPECT_EQ(query.direction, ListSortDirection::desc);
  EXPECT_FALSE(query.hidden_thread_types);
  EXPECT_TRUE(query.retain_ids.empty());

  auto full = decode(R"({"folder_id":"f","per_page":5,"sort":{"type":"from","direction":"asc"},
      "filters":["toMe","unread"],"hidden_thread_types":[],"retain_ids":["a"],"sort":null})");
  EXPECT_FALSE(full.sort);  // a later null replaces the sort: date, desc
  EXPECT_EQ(ListQuery::from(full).filters, (std::vector<ListFilter>{ListFilter::to_me, ListFilter::unread}));
  EXPECT_TRUE(ListQuery::from(full).hidden_thread_types.has_value());
  EXPECT_TRUE(ListQuery::from(full).retain_ids.empty());  // copied only by the dispatcher

  for (const char* bad : {R"({"per_page":5})", R"({"folder_id":"f"})", R"({"folder_id":1,"per_page":5})",
                          R"({"folder_id":"f","per_page":"5"})", R"({"folder_id":"f","per_page":5,"filters":["Unread"]})",
                          R"({"folder_id":"f","per_page":5,"sort":{"type":"subject","direction":"asc"}})",
                          R"({"folder_id":"f","per_page":5,"sort":{"type":"date"}})",
                          R"({"folder_id":"f","per_page":5,"hidden_thread_types":["drafts"]})", R"([])"})
    EXPECT_THROW(decode(bad), nlohmann::json::exception) << bad;
}

TEST(ListRequest, CursorNeedsTheIdAndTheKeyOfTheSort) {
  struct Case {
    const char* json;
    std::optional<list_query::PageCursor> cursor;
  } cases[] = {
      {R"({"folder_id":"f","per_page":5,"before_date":"d","before_message_id":"m"})", list_query::PageCursor{"d", "m"}},
      {R"({"folder_id":"f","per_page":5,"before_date":"d"})", std::nullopt},
      {R"({"folder_id":"f","per_page":5,"before_sort_key":"k","before_message_id":"m"})", std::nullopt},
      {R"({"folder_id":"f","per_page":5,"sort":{"type":"size","direction":"desc"},"before_date":"d",
          "before_sort_key":"2048","before_message_id":"m"})",
       list_query::PageCursor{"2048", "m"}},
      {R"({"folder_id":"f","per_page":5,"sort":{"type":"from","direction":"desc"},"before_date":"d",
          "before_message_id":"m"})",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(list_query::page_cursor(decode(c.json)), c.cursor) << c.json;
}

TEST(ListFragments, OrderCursorAndKeyFollowTheSortColumns) {
  EXPECT_EQ(list_query::order_by(ListSortDirection::desc, ListSortKey::date, list_query::BRIDGE_SORT_COLUMNS),
            "ORDER BY COALESCE(mb.date, '') DESC, mb.message_id DESC");
  EXPECT_EQ(list_query::cursor_clause(ListSortDirection::asc, ListSortKey::size, list_query::MERGED_SORT_COLUMNS),
            " AND (COALESCE(size, 0) > CAST(? AS INTEGER) OR (COALESCE(size, 0) = CAST(? AS INTEGER) AND id > ?))");
  auto from = list_query::key_expr(ListSortKey::from, list_query::MESSAGE_SORT_COLUMNS);
  EXPECT_EQ(from.rfind("LOWER(COALESCE(NULLIF(m.from_name, ''), CASE WHEN json_valid(m.from_addr)", 0), 0u);
  EXPECT_NE(from.find("json_extract(m.from_addr, '$[0].email')"), std::string::npos);
  EXPECT_NE(list_query::cursor_clause(ListSortDirection::desc, ListSortKey::from, list_query::CONVERSATION_SORT_COLUMNS)
                .find("< LOWER(?) OR"),
            std::string::npos);
}

TEST(ListFragments, FlatFiltersAndToMe) {
  ListQuery query;
  query.filters = {ListFilter::importance, ListFilter::unread, ListFilter::attachment};
  EXPECT_EQ(list_query::filter_clause_flat(query),
            " AND m.priority = 'high' AND mb.is_read = 0 AND m.has_attachments = 1");
  query.retain_ids = {"a", "b"};
  query.filters = {ListFilter::unread};
  EXPECT_EQ(list_query::filter_clause_flat(query), " AND (mb.is_read = 0 OR m.id IN (SELECT value FROM json_each(?)))");
  std::string_view columns[] = {"x.to", "x.cc"};
  EXPECT_EQ(list_query::to_me_predicate("x.account_id", columns),
            R"(EXISTS (SELECT 1 FROM accounts acc WHERE acc.id = x.account_id AND (instr(LOWER(COALESCE(x.to, '')), )"
            R"('"email":' || json_quote(LOWER(acc.email))) > 0 OR instr(LOWER(COALESCE(x.cc, '')), '"email":' || )"
            R"(json_quote(LOWER(acc.email))) > 0)))");
}

TEST(ListBuilders, BindsFollowThePlaceholderOrder) {
  ListQuery query;
  query.filters = {ListFilter::unread};
  std::optional<list_query::PageCursor> cursor = list_query::PageCursor{"k", "id"};
  std::vector<std::int64_t> categories{2, 3};

  // Unread without retained ids binds only the folder, the cursor (its key once more for the seek bound) and the
  // limit.
  auto plain = list_messages_stmt("f", {}, cursor, query);
  EXPECT_EQ(plain.binds, (std::vector<Bind>{text("f"), text("k"), text("k"), text("id"), text("k"), limit()}));

  query.retain_ids = {"r1", "r2"};
  auto one = list_messages_stmt("f", categories, cursor, query);
  EXPECT_NE(one.sql.find("WHERE mb.folder_id = ? AND m.gmail_category IN (?, ?) AND (mb.is_read = 0"),
            std::string::npos);
  EXPECT_EQ(one.binds, (std::vector<Bind>{text("f"), integer(2), integer(3), text(R"(["r1","r2"])"), text("k"),
                                          text("k"), text("id"), text("k"), limit()}));

  std::vector<std::string> folders{"a", "b"};
  auto merged = unified::list_messages_merged_by_date_stmt(folders, std::nullopt, query);
  EXPECT_EQ(merged.binds, (std::vector<Bind>{text("a"), text(R"(["r1","r2"])"), limit(), text("b"),
                                             text(R"(["r1","r2"])"), limit(), limit()}));

  ListQuery virtual_query;  // the dispatcher leaves the query's retained ids empty for virtual mailboxes
  virtual_query.filters = {ListFilter::unread};
  std::vector<std::string> retained{"x"};
  auto virt = virtual_mailbox::list_virtual_messages_by_date_stmt(folders, VirtualMailboxKind::flagged, std::nullopt,
                                                                  retained, virtual_query);
  EXPECT_NE(virt.sql.find("AND mb.is_deleted = 0 AND ((mb.is_flagged = 1 AND mb.is_read = 0) OR mb.message_id IN"),
            std::string::npos);
  EXPECT_EQ(virt.binds,
            (std::vector<Bind>{text("a"), text(R"(["x"])"), limit(), text("b"), text(R"(["x"])"), limit(), limit()}));

  std::vector<std::string> conv_folder{"f"};
  auto conv = conversation_page_stmt("sql", conv_folder, cursor, categories, query);
  // Under date order the cursor key is bound once more for the seek bound that follows the cursor.
  EXPECT_EQ(conv.binds, (std::vector<Bind>{text("f"), text("k"), text("k"), text("id"), text("k"), integer(2),
                                           integer(3), text(R"(["r1","r2"])"), limit()}));
}

TEST(ListBuilders, FolderIdFormsAndExcludedTypes) {
  EXPECT_EQ(parse_virtual_folder_id("virtual:unread"), VirtualMailboxKind::unread);
  EXPECT_FALSE(parse_virtual_folder_id("virtual:Unread"));
  EXPECT_FALSE(parse_virtual_folder_id(" virtual:flagged"));
  auto role = parse_merged_folder_scope(" INBOX\t");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->role, "inbox");
  EXPECT_FALSE(parse_merged_folder_scope("inbox2"));
  EXPECT_EQ(parse_merged_folder_scope("virtual:flagged")->kind, MergedFolderScope::Kind::virtual_mailbox);
  EXPECT_EQ(excluded_folder_types_sql(),
            "(f.folder_type IS NULL OR LOWER(f.folder_type) NOT IN ('archive', 'junk', 'sent', 'trash', 'drafts', "
            "'outbox', 'category_social', 'category_promotions', 'category_updates', 'category_forums', 'all_mail', "
            "'important'))");
}

TEST(ConversationBuilders, VisibilityAndCountingRule) {
  std::vector<HiddenThreadType> hidden{HiddenThreadType::trash, HiddenThreadType::sent, HiddenThreadType::trash};
  auto clause = thread_visible_clause("t", "?", hidden);
  EXPECT_NE(clause.find("vb.folder_id = ?"), std::string::npos);
  EXPECT_NE(clause.find("LOWER(vf.folder_type) IN ('sent', 'trash'))"), std::string::npos);
  EXPECT_EQ(thread_visible_clause("t", "p.folder_id", {}),
            "(EXISTS (SELECT 1 FROM message_bridge vb WHERE vb.message_id = t.id AND vb.folder_id = p.folder_id) OR "
            "EXISTS (SELECT 1 FROM message_bridge vb WHERE vb.message_id = t.id))");
  ListQuery query;
  EXPECT_NE(conversation_counting_rule(query).find("= 'trash' OR EXISTS"), std::string::npos);
  query.hidden_thread_types = std::vector<HiddenThreadType>{};
  EXPECT_EQ(conversation_counting_rule(query).rfind("(t.is_deleted = 0 AND (EXISTS", 0), 0u);

  auto sql = conversation_page_sql("conv.folder_id = ?", "", true, query);
  EXPECT_EQ(sql.rfind("WITH page AS (SELECT conv.folder_id, conv.account_id, conv.thread_id, conv.latest_message_id, "
                      "conv.uid FROM (SELECT mb.folder_id AS folder_id,",
                      0),
            0u);
  EXPECT_NE(sql.find(" conv WHERE conv.folder_id = ? AND (COALESCE(latest_date, '') < ? OR (COALESCE(latest_date, '') = "
                     "? AND latest_message_id < ?)) AND COALESCE(latest_date, '') <= ? ORDER BY"),
            std::string::npos);
  EXPECT_NE(sql.find("has_high_priority, invite_type, latest_is_deleted FROM ("), std::string::npos);
}

TEST(ListPageSize, ClampsToOneThroughAThousand) {
  EXPECT_EQ(list_query::clamp_per_page(50, "list_messages"), 50);
  EXPECT_EQ(list_query::clamp_per_page(-1, "list_messages"), 1);
  EXPECT_EQ(list_query::clamp_per_page(0, "list_messages"), 1);
  EXPECT_EQ(list_query::clamp_per_page(1'000'000, "list_messages"), 1000);
}

}  // namespace
}  // namespace brimlet::mail::storage
