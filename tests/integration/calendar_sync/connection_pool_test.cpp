// A hundred new events sent by a page at once, on the fake's DAV side: their pushes share the program's few
// connections to the server instead of opening one each, and every one lands; a sync the user asks for meanwhile
// reads beside them and answers at once. The connections are counted at the server, by the client's end of each
// (its port), from its first request to its last.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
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
  // Sends one call of `cmd` for each request over one page connection, every frame before any answer is read, and
  // reads the answers: each must be OK.
  void at_once(const std::string& cmd, const std::vector<Json>& requests) {
    auto page = platform::ipc::IpcClient::connect(sandbox->socket());
    ASSERT_TRUE(page) << page.error().message;
    page->set_receive_limit(120s);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const Json frame{{"id", i + 1}, {"cmd", cmd}, {"args", {{"accountId", account_id}, {"request", requests[i]}}}};
      ASSERT_TRUE(page->send(frame.dump() + "\n"));
    }
    std::size_t answered = 0;
    while (answered < requests.size()) {
      auto line = page->read_line();
      ASSERT_TRUE(line) << line.error();
      const auto answer = Json::parse(*line, nullptr, false);
      if (!answer.is_object() || !answer.contains("id")) continue;  // an event pushed to the page
      ASSERT_TRUE(answer.contains("ok")) << *line;
      ++answered;
    }
  }
  // `count` new events of the calendar, sent at once.
  void burst(const std::string& calendar, int count) {
    std::vector<Json> requests;
    for (int i = 0; i < count; ++i) {
      requests.push_back({{"calendar_id", calendar}, {"summary", "Burst " + std::to_string(i)},
                          {"dtstart", "2027-01-06T09:00:00Z"}, {"dtend", "2027-01-06T10:00:00Z"}, {"all_day", false},
                          {"alarms", Json::array()}, {"attendees", Json::array()}});
    }
    at_once("create_event", requests);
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

// A burst of edits against a server slow to take each PUT, with the queue behind the write permits far longer than
// one request limit: a push waiting its turn has not failed. No failure is told, no try is spent on a wait for a
// connection (no retry at all: every PUT is answered), every edit lands once within the queue's own time (the
// edits over the permits, each at the server's pace) and one request limit, and the program never holds more than
// the pool's connections. The default case (a 120 s limit, 10 s per PUT) is kept at its ratio with a tenth
// of its times; the second case is the one that failed at a 5 s limit.
struct SlowBurst {
  const char* name;
  std::chrono::milliseconds request_limit;
  std::chrono::milliseconds per_put;
};

void PrintTo(const SlowBurst& burst, std::ostream* out) { *out << burst.name; }

const SlowBurst kSlowBursts[] = {
    {"TheDefaultsRatioAtATenth", 12'000ms, 1'000ms},
    {"AFiveSecondLimit", 5'000ms, 2'500ms},
};

class SlowServerBurst : public ConnectionPool, public ::testing::WithParamInterface<SlowBurst> {
 protected:
  SlowServerBurst() {
    program_env["BRIMLET_DAV_REQUEST_LIMIT_MS"] = std::to_string(GetParam().request_limit.count());
  }

  // An edit of each event's title, sent at once.
  void edit_all(const std::vector<std::string>& ids, const Json& shown) {
    std::vector<Json> requests;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      requests.push_back({{"event_id", ids[i]}, {"summary", "Edited " + std::to_string(i)}, {"dtstart", shown["dtstart"]},
                          {"dtend", shown["dtend"]}, {"all_day", false}, {"alarms", Json::array()},
                          {"attendees", Json::array()}});
    }
    at_once("update_event", requests);
  }

  std::string program_log() const {
    std::ifstream in(sandbox->log_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_P(SlowServerBurst, EditsWaitingTheirTurnNeitherFailNorSpendTries) {
  const auto burst = GetParam();
  sign_in();
  if (HasFatalFailure()) return;
  Json resources = Json::array();
  for (int i = 0; i < kEdits; ++i) {
    const std::string uid = "slow-" + std::to_string(i);
    resources.push_back({{"name", uid + ".ics"}, {"data", one_event(uid, "Seeded " + std::to_string(i))}});
  }
  seed(resources);
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  auto pulled = sync();
  ASSERT_EQ(pulled.code, 0) << pulled.value.dump();
  std::vector<std::string> ids;
  for (int i = 0; i < kEdits; ++i) {
    ids.push_back(q("SELECT id FROM events WHERE calendar_id = '" + calendar + "' AND uid = 'slow-" + std::to_string(i) +
                    "'"));
    ASSERT_FALSE(ids.back().empty()) << "slow-" << i << " was not pulled";
  }
  const auto shown = call(*sandbox, "get_event", {{"eventId", ids.front()}}).value;
  ASSERT_TRUE(shown.contains("dtstart")) << shown.dump();
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/work/*"},
              {{.delay = burst.per_put, .times = 0, .apply = true}});
  fake.clear_journal();
  const std::size_t log_before = program_log().size();

  const auto begun = std::chrono::steady_clock::now();
  edit_all(ids, shown);
  if (HasFatalFailure()) return;
  // The queue's own time: the edits over the write permits (the pool less the connection kept for reads), each at
  // the server's pace.
  const auto queue = burst.per_put * kEdits / (kPool - 1);
  const auto clean = [&] {
    return q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND dirty = 0 AND deleted = 0") ==
           std::to_string(kEdits);
  };
  ASSERT_TRUE(eventually(clean, queue + burst.request_limit + 120s, 200ms))
      << q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND dirty = 1");
  const auto landed = std::chrono::steady_clock::now() - begun;
  const double landed_s = std::chrono::duration<double>(landed).count();
  EXPECT_LE(landed, queue + burst.request_limit) << "every edit landed only after " << landed_s << " s";

  const auto on_server = server()["work"]["resources"];
  for (int i = 0; i < kEdits; ++i) {
    const std::string name = "slow-" + std::to_string(i) + ".ics";
    ASSERT_TRUE(on_server.contains(name)) << name;
    EXPECT_NE(on_server[name]["data"].get<std::string>().find("SUMMARY:Edited " + std::to_string(i) + "\r\n"),
              std::string::npos)
        << name << " does not hold its edit";
  }
  const auto to_server = dav_journal();
  int puts = 0;
  for (const auto& r : to_server) puts += r.method == "PUT" ? 1 : 0;
  EXPECT_EQ(puts, kEdits) << "an edit was sent twice or not at all";
  EXPECT_LE(most_connections_at_once(requests_client(to_server)), kPool);
  EXPECT_EQ(count_of(event_lines(), "db:calendar_sync_failed"), 0) << event_lines();
  const std::string log = program_log().substr(log_before);
  EXPECT_EQ(count_of(log, "waiting for a connection"), 0) << "a wait for a connection spent a try";
  EXPECT_EQ(count_of(log, "[HTTP retry]"), 0) << "a try was spent on a request the server answered";
  std::printf("%d edits landed in %.1f s (the queue's own %.1f s, a limit of %.1f s), at most %d connections at once\n",
              puts, landed_s, std::chrono::duration<double>(queue).count(),
              std::chrono::duration<double>(burst.request_limit).count(),
              most_connections_at_once(requests_client(to_server)));
}

INSTANTIATE_TEST_SUITE_P(Bursts, SlowServerBurst, ::testing::ValuesIn(kSlowBursts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlet::testing
