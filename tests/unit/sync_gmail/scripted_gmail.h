/*
 * Plays the Gmail server inside the client's send hook: a connection passes each request to one
 * coroutine, which splits the URL, checks the bearer and picks the reply by path. Replies are
 * computed from public state that a test may edit between requests or from a callback during one.
 * Requests past the bearer check to a known path are logged first, then a scripted status is used
 * up if there is one, and only then is the mailbox consulted. The connection points back to this
 * object, which must outlive it, and the state has no locks, so requests belong on one thread.
 */
#pragma once
// A Gmail mailbox answering the client's requests in process: profile, labels, message pages with the window's
// newer_than term, metadata reads, and history pages since a cursor (404 below the floor it still keeps). Tests
// change the mailbox (each change raises the history id and writes a record), script refusals per request kind,
// and read back what was asked and how many metadata reads were in flight at most.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gmail/client.h"
#include "platform/http/headers.h"
#include "platform/http/transport.h"

namespace brimlet::test::gmail_script {

// `internal_ms` counts milliseconds since the Unix epoch. The listing sorts and filters by it.
struct Message {
  std::string id;
  std::vector<std::string> labels;
  std::int64_t internal_ms = 0;
};

// Records are appended with rising ids, and history pages return them in that order without
// sorting.
struct Record {
  std::int64_t history_id = 0;
  std::string kind;  // messagesAdded, messagesDeleted, labelsAdded, labelsRemoved
  std::string id;
};

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// The widening comes before the multiplication because 25 days are already 2,160,000,000 ms, more
// than a 32-bit int can hold.
inline std::int64_t days_ago_ms(int days) { return now_ms() - std::int64_t{days} * 86'400'000; }

// Turns "a%3Ab+c" into "a:b c". A '%' with fewer than two characters after it is kept as it
// stands.
inline std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

class ScriptedGmail {
 public:
  std::map<std::string, Message> messages;
  std::vector<nlohmann::json> labels;
  std::vector<Record> records;
  // The first change gets 1001, so a cursor of 1000 taken from the profile before it sees that
  // change.
  std::int64_t history_id = 1000;
  std::int64_t history_floor = 0;  // a start id below it answers 404
  // Page sizes are set low by tests that need several pages. A listing is also limited by the
  // request's own maxResults.
  std::size_t history_page = 500;
  std::size_t list_page = 500;
  // Affects history pages only; the profile still reports the id.
  bool omit_history_id = false;
  // Bearers accepted at the moment. Taking one out makes its next request answer 401.
  std::set<std::string> tokens{"tok"};
  // Statuses answered first, in turn, per request kind: "profile", "labels", "list", "history", "meta:<id>".
  std::map<std::string, std::deque<int>> scripted;
  // Statuses answered for good, per metadata id.
  std::map<std::string, int> always;
  // Only this many metadata reads are answered, then `on_budget_spent` runs (a program stopped mid-window) and
  // every later read is refused with 503.
  std::optional<std::size_t> meta_budget;
  // Runs inside the last read the budget covers, before that read is answered.
  std::function<void()> on_budget_spent;
  // Ids the listing leaves out though reads still find them (a short answer).
  std::set<std::string> hidden_from_list;
  // Metadata bodies answered as given, per id (a malformed record).
  std::map<std::string, std::string> raw_meta;
  // Server drafts by id; a deletion of one not here answers 404. Statuses answered first per "draft:<id>".
  std::set<std::string> drafts;
  // The `q` of the last listing that was not refused by script, empty when it had none.
  std::string last_query;
  std::string last_url;  // the last request's, as sent
  // Also holds "unauthorised" for a refused bearer and "draft-delete:<id>" for a draft deletion.
  std::vector<std::string> asked;  // "<kind>" or "meta:<id>", in arrival order
  std::size_t in_flight = 0, max_in_flight = 0;

  ScriptedGmail() {
    // System labels use their id as name. Labels of the user have to be pushed by the test.
    for (const char* id : {"INBOX", "SENT", "DRAFT", "SPAM", "TRASH", "UNREAD", "STARRED", "IMPORTANT", "CHAT",
                           "CATEGORY_PERSONAL", "CATEGORY_SOCIAL", "CATEGORY_PROMOTIONS", "CATEGORY_UPDATES",
                           "CATEGORY_FORUMS"})
      labels.push_back({{"id", id}, {"name", id}, {"type", "system"}});
  }

  // Mailbox changes as the server records them.
  void put(const std::string& id, std::vector<std::string> label_ids, std::int64_t internal_ms) {
    // Writes no record and leaves the history id alone, which suits mail that was there before the
    // client's cursor.
    messages[id] = Message{id, std::move(label_ids), internal_ms};
  }
  void add(const std::string& id, std::vector<std::string> label_ids, std::int64_t internal_ms) {
    put(id, std::move(label_ids), internal_ms);
    // The id is raised first, so the record carries the new one and the mailbox's current id
    // matches its latest record.
    records.push_back({++history_id, "messagesAdded", id});
  }
  void remove(const std::string& id) {
    messages.erase(id);
    records.push_back({++history_id, "messagesDeleted", id});
  }
  void relabel(const std::string& id, std::vector<std::string> label_ids) {
    // The given labels replace the whole set; they are not added to it.
    messages[id].labels = std::move(label_ids);
    records.push_back({++history_id, "labelsAdded", id});
  }

  // Matches by prefix: "meta:" counts every metadata read let past the bearer check, while
  // "meta:a1" would count "meta:a10" too.
  std::size_t count_asked(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& a : asked)
      if (a.starts_with(prefix)) ++n;
    return n;
  }

  std::shared_ptr<gmail::GmailConnection> connection() {
    auto c = std::make_shared<gmail::GmailConnection>();
    c->base = "https://gmail.test/gmail/v1/users/me";
    // The lambda holds a plain pointer to this object, and the shared connection does not keep it
    // alive.
    c->send = [this](platform::http::Request request)
        -> asio::awaitable<std::expected<platform::http::Response, platform::http::TransportError>> {
      // The local variable hides the member function of the same name already in its own
      // initialiser, so `this->` is needed.
      auto answer = co_await this->answer(std::move(request));
      co_return answer;
    };
    return c;
  }

 private:
  using Query = std::multimap<std::string, std::string>;

  static platform::http::Response json(int status, const nlohmann::json& body) {
    return platform::http::Response::canned(status, {{"Content-Type", "application/json"}}, body.dump());
  }
  static platform::http::Response refusal(int status) {
    // The error body has Gmail's shape with an empty `errors` list, so a client finds no reason
    // there and has to go by the status.
    return json(status, {{"error", {{"code", status}, {"message", "scripted"}, {"errors", nlohmann::json::array()}}}});
  }

  // Outside the coroutine: GCC 12 mishandles temporaries of a conditional expression inside one.
  static std::pair<std::string, Query> split_url(const std::string& url) {
    // Must equal the base set in `connection()`, since it is cut off by length without a
    // comparison. What follows, such as "/messages?q=a%3Ab", becomes the path "/messages" and q =
    // "a:b".
    const std::string base = "https://gmail.test/gmail/v1/users/me";
    std::string rest = url.substr(base.size());
    Query query;
    if (auto mark = rest.find('?'); mark != std::string::npos) {
      std::string_view qs = std::string_view(rest).substr(mark + 1);
      while (!qs.empty()) {
        auto amp = qs.find('&');
        // Pairs are split before decoding, so an encoded '&' or '=' stays inside its value. For
        // the last pair `amp` is npos and the rest is taken.
        auto pair = qs.substr(0, amp);
        auto eq = pair.find('=');
        std::string value;
        if (eq != std::string_view::npos) value = percent_decode(pair.substr(eq + 1));
        query.emplace(percent_decode(pair.substr(0, eq)), std::move(value));
        if (amp == std::string_view::npos) break;
        qs.remove_prefix(amp + 1);
      }
      // The path is trimmed last because `qs` is a view into `rest` and would lose its text
      // earlier.
      rest.resize(mark);
    }
    return {rest, query};
  }

  // Takes the next scripted status for this kind. Nothing scripted, or a spent list, gives nullopt
  // and the normal reply follows: {401} refuses once.
  std::optional<int> scripted_status(const std::string& kind) {
    auto it = scripted.find(kind);
    if (it == scripted.end() || it->second.empty()) return std::nullopt;
    const int status = it->second.front();
    it->second.pop_front();
    return status;
  }

  nlohmann::json metadata(const Message& m) const {
    // The thread id is "t" plus the message id, as in the listing, so each message is a thread of
    // its own. The date is sent as a string, as Gmail does with 64-bit numbers.
    return {{"id", m.id},
            {"threadId", "t" + m.id},
            {"labelIds", m.labels},
            {"snippet", "snippet of " + m.id},
            {"sizeEstimate", 100},
            {"internalDate", std::to_string(m.internal_ms)},
            {"payload",
             {{"mimeType", "text/plain"},
              {"headers", {{{"name", "Subject"}, {"value", "subject " + m.id}}, {{"name", "From"}, {"value", "a@b.c"}}}}}}};
  }

  asio::awaitable<std::expected<platform::http::Response, platform::http::TransportError>> answer(
      platform::http::Request request) {
    last_url = request.url;
    auto [rest, query] = split_url(request.url);
    auto auth = platform::http::find_header(request.headers, "Authorization");
    // Seven is the length of "Bearer ". This check comes before the path, so a refused bearer uses
    // up no scripted status.
    if (!auth || !auth->starts_with("Bearer ") || !tokens.contains(std::string(auth->substr(7)))) {
      asked.push_back("unauthorised");
      co_return refusal(401);
    }
    auto one = [&](const std::string& name) -> std::optional<std::string> {
      auto it = query.find(name);
      if (it == query.end()) return std::nullopt;
      return it->second;
    };

    if (rest == "/profile") {
      asked.push_back("profile");
      if (auto s = scripted_status("profile")) co_return refusal(*s);
      co_return json(200, {{"emailAddress", "g@example.org"}, {"historyId", std::to_string(history_id)}});
    }
    if (rest == "/labels") {
      asked.push_back("labels");
      if (auto s = scripted_status("labels")) co_return refusal(*s);
      co_return json(200, {{"labels", labels}});
    }
    if (rest == "/messages") {
      asked.push_back("list");
      if (auto s = scripted_status("list")) co_return refusal(*s);
      std::vector<const Message*> found;
      std::optional<std::int64_t> newer_than, before;
      // For "newer_than:30d" `stoi` reads 30 and stops at the 'd'. "before:" carries seconds,
      // hence the factor 1000. Any other query, such as "from:ann", filters nothing.
      if (auto q = one("q"); q && q->starts_with("newer_than:")) newer_than = days_ago_ms(std::stoi(q->substr(11)));
      if (auto q = one("q"); q && q->starts_with("before:")) before = std::stoll(q->substr(7)) * 1000;
      last_query = one("q").value_or("");
      // The lower bound is inclusive and the upper one exclusive, so a message exactly at `before`
      // is left out.
      for (const auto& [id, m] : messages)
        if ((!newer_than || m.internal_ms >= *newer_than) && (!before || m.internal_ms < *before) &&
            !hidden_from_list.contains(id))
          found.push_back(&m);
      // Newest first with ties broken by id. Offsets used as page tokens need the same order on
      // every request.
      std::sort(found.begin(), found.end(), [](const Message* a, const Message* b) {
        return a->internal_ms != b->internal_ms ? a->internal_ms > b->internal_ms : a->id < b->id;
      });
      std::size_t start = 0;
      // A page token is the offset as text. Five messages in pages of two give the tokens "2" and
      // "4", and the third page has none.
      if (auto token = one("pageToken")) start = std::stoul(*token);
      const std::size_t size = std::min<std::size_t>(list_page, std::stoul(one("maxResults").value_or("100")));
      nlohmann::json page = nlohmann::json::object();
      nlohmann::json refs = nlohmann::json::array();
      for (std::size_t i = start; i < std::min(found.size(), start + size); ++i)
        refs.push_back({{"id", found[i]->id}, {"threadId", "t" + found[i]->id}});
      // An empty page has no `messages` key at all, so the client must read a missing key as no
      // messages.
      if (!refs.empty()) page["messages"] = refs;
      if (start + size < found.size()) page["nextPageToken"] = std::to_string(start + size);
      co_return json(200, page);
    }
    if (rest == "/history") {
      asked.push_back("history");
      if (auto s = scripted_status("history")) co_return refusal(*s);
      const std::int64_t start = std::stoll(one("startHistoryId").value_or("0"));
      // A cursor equal to the floor is still served.
      if (start < history_floor) co_return refusal(404);
      // These pointers into `records` hold because nothing suspends between here and the reply.
      std::vector<const Record*> after;
      for (const auto& r : records)
        if (r.history_id > start) after.push_back(&r);
      std::size_t from = 0;
      if (auto token = one("pageToken")) from = std::stoul(*token);
      nlohmann::json page = nlohmann::json::object();
      nlohmann::json history = nlohmann::json::array();
      for (std::size_t i = from; i < std::min(after.size(), from + history_page); ++i) {
        nlohmann::json entry{{"id", std::to_string(after[i]->history_id)}};
        // Each record becomes an entry of its own, such as
        // {"id":"1001","messagesAdded":[{"message":{"id":"m1"}}]}.
        entry[after[i]->kind] = nlohmann::json::array({{{"message", {{"id", after[i]->id}}}}});
        history.push_back(entry);
      }
      if (!history.empty()) page["history"] = history;
      if (from + history_page < after.size()) page["nextPageToken"] = std::to_string(from + history_page);
      // Every page reports the mailbox's current id, not the id of the last record on that page.
      if (!omit_history_id) page["historyId"] = std::to_string(history_id);
      co_return json(200, page);
    }
    if (rest.starts_with("/drafts/") && request.method == "DELETE") {
      const std::string id = percent_decode(rest.substr(8));
      asked.push_back("draft-delete:" + id);
      // The script key is "draft:" plus the id, unlike the logged "draft-delete:". A refusal here
      // leaves the draft in place.
      if (auto s = scripted_status("draft:" + id)) co_return refusal(*s);
      if (drafts.erase(id) == 0) co_return refusal(404);
      co_return platform::http::Response::canned(204, {}, "");
    }
    if (rest.starts_with("/messages/")) {
      const std::string id = percent_decode(rest.substr(10));
      asked.push_back("meta:" + id);
      if (meta_budget) {
        // With a budget of 2 the second read brings it to 0, runs the callback and is still
        // answered; the third gets 503. Refused reads never count as in flight.
        if (*meta_budget == 0) co_return refusal(503);
        if (--*meta_budget == 0 && on_budget_spent) on_budget_spent();
      }
      ++in_flight;
      max_in_flight = std::max(max_in_flight, in_flight);
      // The pause keeps each read open long enough for others to start. Without a suspension here
      // every read would end before the next began and `max_in_flight` would stay at 1.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::microseconds(300));
      co_await pause.async_wait(asio::use_awaitable);
      --in_flight;
      // First match wins: scripted status, permanent status, raw body, then the mailbox. A raw
      // body is therefore served even for an id the mailbox lacks.
      if (auto s = scripted_status("meta:" + id)) co_return refusal(*s);
      if (auto it = always.find(id); it != always.end()) co_return refusal(it->second);
      if (auto it = raw_meta.find(id); it != raw_meta.end())
        co_return platform::http::Response::canned(200, {{"Content-Type", "application/json"}}, it->second);
      // Looked up after the pause, so a message removed meanwhile answers 404 and no iterator is
      // held across the suspension.
      auto it = messages.find(id);
      if (it == messages.end()) co_return refusal(404);
      co_return json(200, metadata(it->second));
    }
    // An unknown path is refused without an entry in `asked`.
    co_return refusal(404);
  }
};

}  // namespace brimlet::test::gmail_script
