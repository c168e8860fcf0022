// A hundred new events sent by a page at once, on the fake's DAV side: their pushes share the program's few
// connections to the server instead of opening one each, and every one lands; a sync the user asks for meanwhile
// reads beside them and answers at once. The connections are counted at the server, by the client's end of each
// (its port), from its first request to its last.
#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "fake_dav_program.h"
#include "platform/ipc_client.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kEdits = 100;
// The program's connections to one DAV server.
constexpr int kPool = 6;

// The most connections open at one moment among `requests`, each connection spanning its first request's start
// to its last request's end.
int most_connections_at_once(const std::vector<FakeRequest>& requests) {
  std::map<int, std::pair<double, double>> spans;
  for (const auto& r : requests) {
    auto [it, fresh] = spans.try_emplace(r.client_port, r.started, r.ended);
    if (!fresh) {
      it->second.first = std::min(it->second.first, r.started);
      it->second.second = std::max(it->second.second, r.ended);
    }
  }
  std::vector<std::pair<double, int>> edges;  // (moment, +1 opens / -1 closes); a close before an open at a tie
  for (const auto& [port, span] : spans) {
    edges.emplace_back(span.first, 1);
    edges.emplace_back(span.second, -1);
  }
  std::sort(edges.begin(), edges.end());
  int open = 0, most = 0;
  for (const auto& [moment, change] : edges) {
    open += change;
    most = std::max(most, open);
  }
  return most;
}

// A connection of the discovery client, which keeps a pool of its own: only its PROPFINDs ever went over it (the
// requests client's PROPFINDs ask for the collections' names).
bool discovery_only(const std::vector<FakeRequest>& on_connection) {
  for (const auto& r : on_connection)
    if (r.method != "PROPFIND" || r.body.find("displayname") != std::string::npos) return false;
  return true;
}

// The requests of the program's requests client, the discovery client's connections left out.
std::vector<FakeRequest> requests_client(const std::vector<FakeRequest>& requests) {
  std::map<int, std::vector<FakeRequest>> by_connection;
  for (const auto& r : requests) by_connection[r.client_port].push_back(r);
  std::vector<FakeRequest> kept;
  for (const auto& [port, on_connection] : by_connection)
    if (!discovery_only(on_connection)) kept.insert(kept.end(), on_connection.begin(), on_connection.end());
  return kept;
}

class ConnectionPool : public FakeDavProgram {
 protected:
  // Sends `count` new events of the calendar over one page connection, every frame before any answer is read,
  // and reads the answers.
  void burst(const std::string& calendar, int count) {
    auto page = platform::ipc::IpcClient::connect(sandbox->socket());
    ASSERT_TRUE(page) << page.error().message;
    page->set_receive_limit(120s);
    for (int i = 0; i < count; ++i) {
      const Json request{{"calendar_id", calendar}, {"summary", "Burst " + std::to_string(i)},
                         {"dtstart", "2027-01-06T09:00:00Z"}, {"dtend", "2027-01-06T10:00:00Z"}, {"all_day", false},
                         {"alarms", Json::array()}, {"attendees", Json::array()}};
      const Json frame{{"id", i + 1}, {"cmd", "create_event"}, {"args", {{"accountId", account_id}, {"request", request}}}};
      ASSERT_TRUE(page->send(frame.dump() + "\n"));
    }
    int answered = 0;
    while (answered < count) {
      auto line = page->read_line();
      ASSERT_TRUE(line) << line.error();
      const auto answer = Json::parse(*line, nullptr, false);
      if (!answer.is_object() || !answer.contains("id")) continue;  // an event pushed to the page
      ASSERT_TRUE(answer.contains("ok")) << *line;
      ++answered;
    }
  }
  std::vector<FakeRequest> dav_journal() const {
    std::vector<FakeRequest> out;
    for (const auto& r : fake.journal())
      if (r.path.rfind("/dav/", 0) == 0) out.push_back(r);
    return out;
  }
};

TEST_F(ConnectionPool, AHundredEditsInABurstHoldNoMoreThanThePoolsConnectionsAndAllLand) {
  sign_in();
  if (HasFatalFailure()) return;
  seed(Json::array());
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  // Each PUT answered after a while, as a server that writes to disk first: the pushes of the burst overlap.
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/work/*"},
              {{.status = 201, .delay = 100ms, .times = 0, .apply = true}});
  fake.clear_journal();

  burst(calendar, kEdits);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(eventually([&] {
    return q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND dirty = 0 AND deleted = 0") ==
           std::to_string(kEdits);
  }, 120s, 100ms)) << q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND dirty = 1");
  EXPECT_EQ(server()["work"]["resources"].size(), static_cast<std::size_t>(kEdits));

  std::vector<FakeRequest> to_server;
  int puts = 0;
  for (const auto& r : fake.journal()) {
    if (r.path.rfind("/dav/", 0) != 0) continue;
    to_server.push_back(r);
    puts += r.method == "PUT" ? 1 : 0;
  }
  EXPECT_EQ(puts, kEdits) << "an edit was sent twice or not at all";
  EXPECT_LE(most_connections_at_once(to_server), kPool);
  double first = 0, last = 0;
  for (const auto& r : to_server) {
    if (r.method != "PUT") continue;
    first = first == 0 ? r.started : std::min(first, r.started);
    last = std::max(last, r.ended);
  }
  std::printf("%d pushes landed in %.0f ms, at most %d connections at once\n", puts, (last - first) * 1000,
              most_connections_at_once(to_server));
}

// The same burst against a server that takes 2 s for each PUT (the 10 s, lowered to keep the run near a
// minute: the pushes still queue twenty deep behind the pool, so every one waits for a connection far longer than
// a read takes), and the user's sync asked for while they queue. It reads beside them and answers at once; no push
// times out while it waits for a connection, none is sent twice, and the pushes and reads together never hold more
// than the pool's connections.
TEST_F(ConnectionPool, AUsersSyncDuringABurstOfSlowPushesAnswersBesideThem) {
  sign_in();
  if (HasFatalFailure()) return;
  seed(Json::array({{{"name", "there.ics"}, {"data", one_event("there", "There")}}}));
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  const auto timed_sync = [&] {
    const auto from = std::chrono::steady_clock::now();
    auto synced = sync();
    EXPECT_EQ(synced.code, 0) << synced.value.dump();
    return std::chrono::steady_clock::now() - from;
  };
  const auto baseline = timed_sync();
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/work/*"},
              {{.status = 201, .delay = 2s, .times = 0, .apply = true}});
  fake.clear_journal();

  burst(calendar, kEdits);
  if (HasFatalFailure()) return;
  const auto during = timed_sync();
  const double baseline_s = std::chrono::duration<double>(baseline).count();
  const double during_s = std::chrono::duration<double>(during).count();
  EXPECT_LT(during, baseline + 20s) << "the sync waited for the pushes: " << during_s << " s against " << baseline_s;
  int puts_landed_before = 0;
  for (const auto& r : dav_journal()) puts_landed_before += r.method == "PUT" && r.status == 201 ? 1 : 0;
  EXPECT_LT(puts_landed_before, kEdits) << "the burst was over before the sync: it proves nothing";

  ASSERT_TRUE(eventually([&] {
    return q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND dirty = 0 AND deleted = 0") ==
           std::to_string(kEdits + 1);
  }, 300s, 200ms)) << q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND dirty = 1");
  const auto to_server = dav_journal();
  int puts = 0, cut = 0;
  for (const auto& r : to_server) {
    if (r.method != "PUT") continue;
    ++puts;
    cut += r.status == 0 ? 1 : 0;
  }
  EXPECT_EQ(puts, kEdits) << "an edit was sent twice (a push timed out) or not at all";
  EXPECT_EQ(cut, 0) << "a push gave up on the server's answer";
  EXPECT_LE(most_connections_at_once(requests_client(to_server)), kPool);
  std::printf("sync answered in %.1f s during the burst (%.1f s before it), %d of %d pushes landed by then, at most %d "
              "connections at once\n",
              during_s, baseline_s, puts_landed_before, kEdits, most_connections_at_once(requests_client(to_server)));
}

}  // namespace
}  // namespace brimlet::testing
