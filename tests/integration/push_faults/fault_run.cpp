#include "integration/push_faults/fault_run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "integration/push_faults/fault_convergence.h"
#include "integration/push_faults/fault_invariants.h"
#include "platform/url/url.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/event_stream.h"
#include "support/fake_zeph.h"

namespace brimlet::testing::push_faults {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kCalendars[] = {"work", "home"};
// Longer than the program's longest wait between two tries of one request (1 s).
constexpr auto kSilence = 1300ms;

class FaultRun {
 public:
  // The backend checks the sign-in's password on the peers' IMAP server (its plain port).
  FaultRun(const MailPeers& peers, std::uint64_t seed)
      : peers_(peers), seed_(seed), fake_(FakeZephOptions{.imap = std::pair{peers.imap_host, peers.imap_port}}) {}
  // The event streams first: their readers stamp into the members declared after them.
  ~FaultRun() {
    stop_watching();
    events_.clear();
  }

  RunResult run(const std::vector<Step>& steps) {
    waits_for_answers_ = std::ranges::any_of(steps, [](const Step& s) {
      return (s.op == Step::Op::kill || s.op == Step::Op::pause) && !s.method.empty();
    });
    result_.trace = "seed " + std::to_string(seed_) + "\n";
    started_ = std::chrono::steady_clock::now();
    try {
      if (!set_up()) return result_;
      for (std::size_t i = 0; i < steps.size(); ++i) {
        trace("step " + std::to_string(i) + " at " + since_start() + ": " + describe(steps[i]));
        perform(steps[i]);
        // Most steps follow at once, as a user's clicks do; some after the program had time to settle what the step
        // set off (its pushes take tens of milliseconds here).
        const int gap = rng_.chance(70) ? rng_.between(20, 120) : rng_.between(120, 400);
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      }
      const Healing healing = heal();
      adopt_delivered();
      Observed seen = observe();
      seen.healing = healing;
      result_.requests = seen.requests;
      result_.history = seen.history;
      result_.told = seen.told;
      result_.rows = seen.rows;
      result_.violations = crashes_;
      result_.violations.insert(result_.violations.end(), step_violations_.begin(), step_violations_.end());
      for (auto& v : check_invariants(items_, seen)) result_.violations.push_back(std::move(v));
      for (auto& v : check_convergence(items_, seen)) result_.violations.push_back(std::move(v));
      result_.brought_back = brought_back_copies(items_, seen);
      if (!result_.violations.empty()) trace_writes(seen.history);
    } catch (const std::exception& e) {
      result_.violations.push_back(std::string("the run failed: ") + e.what());
    }
    return result_;
  }

 private:
  void trace(const std::string& line) { result_.trace += line + "\n"; }
  // How long the run has taken so far, for the trace.
  std::string since_start() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    return std::to_string(ms.count() / 1000) + "." + std::to_string(ms.count() % 1000 / 100) + " s";
  }
  // Now on the fake's clock, which its journal and record of writes use.
  double fake_now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() + clock_offset_;
  }

  // The fake's clock is the machine's monotonic clock (steady_clock's too) from a zero it names, read exactly: a
  // telling heard the moment it arrives is compared with the fake's times to the millisecond, closer than a round
  // trip to the fake could tell them on a loaded machine.
  void set_clock() { clock_offset_ = -fake_.control("GET", "/__fake/dav/history").at("zero").get<double>(); }

  // While healing, the rows are looked at now and then; the events are stamped by their streams as they arrive.
  void watch_healing_now_and_then() {
    watcher_ = std::thread([this] {
      int turn = 0;
      while (!stop_watch_) {
        if (healing_ && ++turn % 25 == 0) watch_healing();
        std::this_thread::sleep_for(10ms);
      }
    });
  }

  void stop_watching() {
    stop_watch_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  // While healing: whether every row is clean or tells why not yet, and whether a request still waits on an answer
  // the server holds (one sent over a second ago and not answered).
  void watch_healing() {
    try {
      const double now = fake_now();
      for (const auto& r : fake_.journal(journal_from_)) {
        if (!r.path.starts_with("/dav/") || r.ended > 0) continue;
        if (now - r.started > 1.0) held_until_ = now;
      }
      const auto rows = read_rows();
      note_listed(rows, now);
      if (settled_at_ >= 0) return;
      std::vector<std::string> unsettled;
      for (const auto& r : rows)
        if (!row_settled(r)) unsettled.push_back(std::string(kind_name(r.kind)) + " row " + r.id);
      if (unsettled.empty()) settled_at_ = now;
      else unsettled_ = unsettled;
    } catch (const std::exception&) {
      // The database busy under the program's writes: the next look decides.
    }
  }

  // Which items the rows list at this look while healing, by kind and UID: one listed, then at a later look not,
  // then again, is an item the page lost and got back.
  void note_listed(const std::vector<Row>& rows, double now) {
    std::set<std::string> listed;
    for (const auto& r : rows)
      if (!r.deleted) listed.insert(std::string(kind_name(r.kind)) + " " + bare_uid(r.uid));
    for (const auto& key : listed) {
      auto& seen = listing_[key];
      if (seen.gone_at > 0 && !seen.reported) {
        lost_and_back_.push_back(key + ": gone at " + std::to_string(seen.gone_at - healing_from_).substr(0, 5) +
                                 " s, back at " + std::to_string(now - healing_from_).substr(0, 5) + " s");
        seen.reported = true;
      }
      seen.listed = true;
      seen.gone_at = 0;
    }
    for (auto& [key, seen] : listing_)
      if (seen.listed && !listed.contains(key) && seen.gone_at == 0) seen.gone_at = now;
  }

  // A failure event is judged against what the server held when it was told, so it is stamped the moment it
  // arrives, on the reader's thread.
  void take_event_line(const std::string& line) {
    const double at = fake_now();
    auto e = Json::parse(line, nullptr, false);
    if (e.is_discarded() || !e.is_object()) return;
    const std::string name = e.value("event", "");
    if (name != "db:calendar_sync_failed" && name != "db:contact_sync_failed") return;
    const Json& p = e["payload"];
    if (!p.is_object()) return;
    const std::string id = p.value(name == "db:contact_sync_failed" ? "contact_id" : "resource_id", "");
    std::lock_guard lock(events_mutex_);
    told_.push_back({.id = id, .op = p.value("op", ""), .status = p.value("status", 0), .at = at});
    told_lines_.push_back(std::to_string(at).substr(0, 8) + " " + name + " " + p.value("op", "") + " status " +
                          std::to_string(p.value("status", 0)) + " " + id + ": " + p.value("message", "").substr(0, 240));
  }

  // Every title of a text, for the trace: a resource may hold several items.
  static std::string titles_in(const std::string& data, ItemKind kind) {
    std::string out;
    for (const auto& title : titles_of(data, kind)) out += (out.empty() ? "" : "\" \"") + title;
    return out;
  }

  // The server's record of writes, for a run that broke an invariant: who wrote what over which ETag.
  void trace_writes(const Json& history) {
    trace("writes on the server:");
    for (const auto& w : history.value("writes", Json::array())) {
      const std::string data = w["data"].is_string() ? w["data"].get<std::string>() : "";
      const auto header = [&](const char* name) { return w[name].is_string() ? w[name].get<std::string>() : "-"; };
      const ItemKind kind = w.value("collection", "") == "book" ? ItemKind::card : ItemKind::event;
      trace("  " + std::to_string(w.value("seq", 0)) + " " + w.value("who", "") + " " + w.value("op", "") + " " +
            w.value("collection", "") + "/" + w.value("resource", "") + " -> " + w.value("etag", "") +
            " If-Match " + header("if_match") + " If-None-Match " + header("if_none_match") + " \"" +
            titles_in(data, kind) + "\"" + (partstat_of(data).empty() ? "" : " PARTSTAT=" + partstat_of(data)) +
            (data.find("X-FAULT-OTHER:") != std::string::npos ? " (keeps another's edit)" : "") +
            (w.value("sender_gone", false) ? " (carried out after its sender was gone)" : ""));
    }
  }

  Called cmd(const std::string& name, const Json& args) {
    sent_at_ = fake_now();
    auto answer = call(*sandbox_, name, args);
    if (answer.code != 0) trace("  " + name + " -> " + std::to_string(answer.code) + " " + answer.value.dump().substr(0, 300));
    // No instance answered: the program ended without a kill of ours. That is a fault of its own, unless its log
    // says it was asked to end by a signal (SIGTERM, SIGINT) the run never sends: another process's on a shared
    // machine (a leftover check that signals a pid it once started, now reused), which the program serves as any
    // exit request; the run takes that as a kill, when it was last seen alive. Either way the run goes on with a new
    // start, as a user would.
    if (answer.code == 2 && instance_) {
      if (const auto ended = instance_->wait(0ms)) {
        const std::string err = instance_->err();
        const int signalled = exit_signals_logged();
        if (signalled > exit_signals_) {
          exit_signals_ = signalled;
          trace("  the program ended on an exit signal from outside the run (exit " + std::to_string(*ended) +
                ") at " + name + ": taken as a kill");
          kills_.push_back(alive_at_);
          ++result_.kills;
        } else {
          // A sanitizer's report from its start, else the end of what the program wrote.
          const auto report = err.find("ERROR: AddressSanitizer");
          const std::string told = report != std::string::npos ? err.substr(report, 4000)
                                                               : err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
          crashes_.push_back("the program ended by itself (exit " + std::to_string(*ended) + ") at " + name + ": " + told);
        }
        start_program();
      }
    } else if (answer.code != 2) {
      alive_at_ = fake_now();
    }
    return answer;
  }

  // How many exit requests by a signal the program's log holds: the run never sends one.
  int exit_signals_logged() const {
    const std::string log = read_file(sandbox_->log_file());
    int n = 0;
    for (const char* line : {"[exit] 신호 15 수신", "[exit] 신호 2 수신"})
      for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }

  bool set_up() {
    set_clock();
    fake_.control("POST", "/__fake/dav/seed",
                  {{"calendars", {{{"name", "work"}, {"displayname", "Work"}, {"components", {"VEVENT", "VTODO"}},
                                   {"resources", Json::array()}},
                                  {{"name", "home"}, {"displayname", "Home"}, {"components", {"VEVENT", "VTODO"}},
                                   {"resources", Json::array()}}}}});
    fake_.control("POST", "/__fake/dav/cards/seed", {{"books", {{{"name", "book"}, {"displayname", "Book"}}}}});
    static int made = 0;
    email_ = "push-faults-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "@corp.test";
    // A sync the user asks for waits for the pass already running, which may be waiting out a request whose answer
    // never comes (a fault meant for a request a kill ends, left over for the restart's re-push): the request's
    // limit and its retry, then the answer. The limit is shortened to 20 s, four times the longest answer a schedule
    // holds, so that such a wait costs the run that much rather than two minutes.
    SandboxOptions o{.prefix = "brimlet-push-faults", .machine = "push-faults-machine",
                     .drop_env = {"BRIMLET_CREDENTIAL_KEY_LABEL"}, .patience = 150s};
    o.env = fake_.environment();
    o.env["BRIMLET_LOGIN_SMTP_PORT"] = std::to_string(peers_.smtps_port);
    o.env["BRIMLET_DAV_FIRST_TOKEN_IDLE_MS"] = "1000";
    o.env["BRIMLET_DAV_REQUEST_LIMIT_MS"] = "20000";
    sandbox_ = std::make_unique<Sandbox>(o);
    start_program();

    const std::string origin = fake_.origin();
    const Json server = {{"ServerAddress", "127.0.0.1"}, {"ServerPort", std::stoi(origin.substr(origin.rfind(':') + 1))}};
    fake_.set_appconfig(email_, Json::array({{{"appconfig_id", 7}, {"AppServiceHosts", "127.0.0.1"},
                                              {"AppServicePort", peers_.imaps_port},
                                              {"AppCalDAVConfiguration", server},
                                              {"AppCardDAVConfiguration", server}}}));
    auto login = cmd("login", {{"request", {{"email", email_}, {"password", "mailpw"}}}});
    if (login.code != 0) return fail_setup("login refused: " + login.value.dump());
    account_ = login.value["account_id"];
    watch_healing_now_and_then();
    (void)cmd("sync_calendars", {{"accountId", account_}});
    auto listed = cmd("list_calendars", {{"accountId", account_}});
    for (const auto& c : listed.value)
      for (const char* name : kCalendars)
        if (c.is_object() && c.value("url", "").find(std::string("/") + name + "/") != std::string::npos)
          calendar_ids_[name] = c.value("id", "");
    for (const char* name : kCalendars) {
      if (calendar_ids_[name].empty()) return fail_setup(std::string("calendar not listed: ") + name);
      auto on = cmd("set_calendar_sync", {{"calendarId", calendar_ids_[name]}, {"sync", true}});
      if (on.code != 0) return fail_setup("set_calendar_sync refused");
    }
    (void)cmd("sync_calendars", {{"accountId", account_}});
    const bool listed_book = eventually([&] {
      (void)cmd("sync_contacts_cmd", {{"accountId", account_}});
      auto books = cmd("list_address_books_cmd", {{"accountId", account_}}).value;
      if (books.is_array())
        for (const auto& b : books)
          if (b.is_object() && b.value("url", "").find("/book/") != std::string::npos) book_id_ = b.value("id", "");
      return !book_id_.empty();
    }, 30s, 200ms);
    if (!listed_book) return fail_setup("address book not listed");
    return true;
  }

  bool fail_setup(const std::string& why) {
    result_.setup_error = why;
    trace("setup: " + why);
    return false;
  }

  void start_program() {
    instance_ = testing::start(*sandbox_, "instance-" + std::to_string(starts_));
    auto events = std::make_unique<EventStream>(sandbox_->socket(), [this](const std::string& line) { take_event_line(line); });
    if (!events->subscribed()) throw std::runtime_error("the events client never subscribed");
    events_.push_back(std::move(events));
    ++starts_;
  }

  // A kill or pause meant for one moment of a push (say, while its read back is refused) waits for the first answer
  // (of `status`, or any) to a request of the method since the last fault on it was set, rather than for a fixed
  // time, which a loaded machine overruns before the push has even been sent.
  void wait_for_an_answer(const std::string& method, bool cards, int status) {
    const std::string prefix = cards ? "/dav/cards/" : "/dav/home/";
    const std::int64_t since = fault_set_at_[method + (cards ? " cards" : "")];
    const auto answered = [&] {
      for (const auto& r : fake_.journal(since))
        if (r.method == method && r.path.starts_with(prefix) && r.status != 0 && (status == 0 || r.status == status))
          return true;
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!answered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }

  void kill_program(int after_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    kills_.push_back(fake_now());
    ::kill(instance_->pid(), SIGKILL);
    if (!instance_->wait(20s)) throw std::runtime_error("the killed program did not end");
    ++result_.kills;
    start_program();
  }

  // Unique per edit: an item another client made has its "-v0" already.
  std::string next_title(int item) {
    const std::size_t given = items_[item].delivered.empty() ? 0 : 1;
    return "i" + std::to_string(item) + "-v" + std::to_string(items_[item].edits.size() + given);
  }

  std::string collection_of(const Item& item) const {
    for (auto e = item.edits.rbegin(); e != item.edits.rend(); ++e)
      if (e->acked) return e->collection;
    // Another client delivers its items into "work".
    if (item.edits.empty() && !item.delivered.empty()) return "work";
    return item.edits.empty() ? "" : item.edits.front().collection;
  }

  std::string stored_uid(const Item& item) {
    auto conn = open_app_db(*sandbox_, 5000ms);
    const char* table = item.kind == ItemKind::card ? "raw_contacts" : item.kind == ItemKind::todo ? "todos" : "events";
    const std::string uid = scalar(conn, std::string("SELECT uid FROM ") + table + " WHERE id = '" + item.id + "'");
    return uid.starts_with("error") || uid == "<none>" ? "" : uid;
  }

  // The name of the calendar the program stores an event's row in; none when it cannot be read.
  std::optional<std::string> stored_calendar(const Item& item) {
    auto conn = open_app_db(*sandbox_, 5000ms);
    const std::string id = scalar(conn, "SELECT calendar_id FROM events WHERE id = '" + item.id + "'");
    for (const auto& [name, calendar_id] : calendar_ids_)
      if (calendar_id == id) return name;
    return std::nullopt;
  }

  void create(const Step& s) {
    Item item{.kind = s.kind};
    const std::string title = "i" + std::to_string(items_.size()) + "-v0";
    Called answer;
    std::string collection = "work";
    if (s.kind == ItemKind::event || s.kind == ItemKind::series) {
      Json request = {{"calendar_id", calendar_ids_["work"]}, {"summary", title},
                      {"dtstart", "2027-01-05T09:00:00Z"}, {"dtend", "2027-01-05T10:00:00Z"},
                      {"all_day", false}, {"alarms", Json::array()}, {"attendees", Json::array()}};
      if (s.kind == ItemKind::series) request["rrule"] = "FREQ=WEEKLY;COUNT=6";
      answer = cmd("create_event", {{"accountId", account_}, {"request", request}});
    } else if (s.kind == ItemKind::todo) {
      answer = cmd("create_todo", {{"accountId", account_},
                                   {"request", {{"calendar_id", calendar_ids_["work"]}, {"summary", title},
                                                {"due", "2027-01-05T09:00:00"}, {"priority", 0}}}});
    } else {
      collection = "book";
      answer = cmd("create_contact_cmd", {{"accountId", account_},
                                          {"request", {{"address_book_id", book_id_}, {"display_name", title},
                                                       {"fields", Json::array()}}}});
    }
    const bool ok = answer.code == 0 && answer.value.is_string();
    if (ok) item.id = answer.value.get<std::string>();
    item.edits.push_back({UserEdit::Op::create, title, collection, ok, fake_now()});
    item.edits.back().made_at = sent_at_;
    if (ok) {
      item.uid = stored_uid(item);
      ++result_.edits;
    }
    items_.push_back(item);
  }

  bool usable(int index) const {
    if (index < 0 || index >= static_cast<int>(items_.size())) return false;
    const Item& item = items_[index];
    if (item.id.empty()) return false;
    for (const auto& e : item.edits)
      if (e.op == UserEdit::Op::remove && e.acked) return false;
    return true;
  }

  void update(int index) {
    if (!usable(index)) return;
    Item& item = items_[index];
    const std::string title = next_title(index);
    Called answer;
    if (item.kind == ItemKind::event || item.kind == ItemKind::series) {
      // The page sends an event's attendees as it lists them: an invitation's edit keeps the user's answer.
      Json attendees = Json::array();
      if (!item.delivered.empty())
        if (auto shown = cmd("get_event", {{"eventId", item.id}}); shown.code == 0 && shown.value.is_object() && shown.value["attendees"].is_array())
          attendees = shown.value["attendees"];
      answer = cmd("update_event", {{"accountId", account_},
                                    {"request", {{"event_id", item.id}, {"summary", title},
                                                 {"dtstart", "2027-01-05T09:00:00Z"}, {"dtend", "2027-01-05T10:00:00Z"},
                                                 {"all_day", false}, {"alarms", Json::array()}, {"attendees", attendees}}}});
    } else if (item.kind == ItemKind::todo) {
      answer = cmd("update_todo_cmd", {{"accountId", account_},
                                       {"request", {{"todo_id", item.id}, {"summary", title},
                                                    {"due", "2027-01-05T09:00:00"}, {"priority", 0}}}});
    } else {
      answer = cmd("update_contact_cmd", {{"accountId", account_}, {"contactId", item.id},
                                          {"request", {{"display_name", title}}}});
    }
    record(item, UserEdit::Op::update, title, collection_of(item), answer.code == 0);
  }

  // The user's sync runs while the edit is made, so that its pull may take another client's copy between the
  // edit's reads of the row; the edit is sent a moment after the sync, at a moment the seed picks.
  void update_beside_pass(int index) {
    if (!usable(index)) return;
    const bool card = items_[index].kind == ItemKind::card;
    auto passing = std::async(std::launch::async, [this, card] {
      return call(*sandbox_, card ? "sync_contacts_cmd" : "sync_calendars", {{"accountId", account_}});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(rng_.between(0, 80)));
    update(index);
    passing.wait();
  }

  // The user's delete of an item sent while a pass holds its resource as it was before: the server reads the pass's
  // multiget of that resource at once and answers it only once the delete is answered.
  void remove_beside_held_pass(int index) {
    if (!usable(index) || items_[index].uid.empty()) return;
    fake_.control("POST", "/__fake/dav/hold_multiget", {{"uid", items_[index].uid}});
    auto passing = std::async(std::launch::async, [this] {
      return call(*sandbox_, "sync_calendars", {{"accountId", account_}});
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < until) {
      held = fake_.control("GET", "/__fake/dav/hold_multiget")["holding"].is_string();
      if (!held) std::this_thread::sleep_for(10ms);
    }
    trace(held ? "  the pass's multiget held" : "  no multiget of the pass to hold");
    if (!held) fake_.control("POST", "/__fake/dav/hold_multiget", {{"uid", nullptr}});
    remove(index);
    passing.wait();
    // The next pass reads the resource again and would hide an older copy stored over the delete: look now.
    if (!held || usable(index)) return;
    for (const auto& row : read_rows())
      if (!row.deleted && bare_uid(row.uid) == bare_uid(items_[index].uid))
        step_violations_.push_back("item #" + std::to_string(index) + " deleted (answered OK), then listed again by "
                                   "the pass that read its resource before the delete was answered (\"" + row.summary +
                                   "\")");
  }

  void move(int index) {
    if (!usable(index) || items_[index].kind == ItemKind::card) return;
    Item& item = items_[index];
    const std::string to = collection_of(item) == "work" ? "home" : "work";
    const bool event = item.kind != ItemKind::todo;
    auto answer = cmd(event ? "move_event" : "move_todo",
                      {{"request", {{event ? "event_id" : "todo_id", item.id}, {"target_calendar_id", calendar_ids_[to]}}}});
    // A move keeps the title the item has; the id may change with it.
    if (answer.code == 0 && answer.value.is_string() && answer.value.get<std::string>() != item.id) {
      item.old_ids.push_back(item.id);
      item.id = answer.value.get<std::string>();
    }
    record(item, UserEdit::Op::move, last_master_title(item), to, answer.code == 0);
  }

  void remove(int index) {
    if (!usable(index)) return;
    Item& item = items_[index];
    Called answer;
    if (item.kind == ItemKind::event || item.kind == ItemKind::series)
      answer = cmd("delete_event_cmd", {{"accountId", account_}, {"eventId", item.id}});
    else if (item.kind == ItemKind::todo)
      answer = cmd("delete_todo_cmd", {{"accountId", account_}, {"todoId", item.id}});
    else
      answer = cmd("delete_contact_cmd", {{"accountId", account_}, {"contactId", item.id}});
    record(item, UserEdit::Op::remove, "", collection_of(item), answer.code == 0);
  }

  // The start of a series' occurrence (0: the first), as the server's rule makes it: weekly from 5 January 2027.
  static std::string occurrence_start(int n, int hour = 9) {
    const int day = 5 + 7 * n;
    const int month = day > 31 ? 2 : 1;
    const int in_month = day > 31 ? day - 31 : day;
    char text[32];
    std::snprintf(text, sizeof text, "2027-%02d-%02dT%02d:00:00Z", month, in_month, hour);
    return text;
  }

  void exception(const Step& s) {
    if (!usable(s.item) || items_[s.item].kind != ItemKind::series) return;
    Item& item = items_[s.item];
    const std::string title = "i" + std::to_string(s.item) + "-o" + std::to_string(s.occurrence) + "-v" +
                              std::to_string(item.edits.size());
    auto answer = cmd("update_event_exception_cmd",
                      {{"accountId", account_},
                       {"request", {{"event_id", item.id}, {"recurrence_id", occurrence_start(s.occurrence)},
                                    {"summary", title}, {"dtstart", occurrence_start(s.occurrence, 11)},
                                    {"dtend", occurrence_start(s.occurrence, 12)}, {"all_day", false},
                                    {"alarms", Json::array()}}}});
    if (answer.code == 0 && answer.value.is_string()) item.old_ids.push_back(answer.value.get<std::string>());
    record(item, UserEdit::Op::exception, title, collection_of(item), answer.code == 0);
    item.edits.back().occurrence = s.occurrence;
  }

  // The series ends before its fourth occurrence; a new series, a new item, starts there.
  void split(const Step& s) {
    Item made{.kind = ItemKind::series};
    const std::string title = "i" + std::to_string(items_.size()) + "-v0";
    if (usable(s.item) && items_[s.item].kind == ItemKind::series) {
      Item& item = items_[s.item];
      const std::string kept = kept_title(item);
      auto answer = cmd("split_recurring_event_cmd",
                        {{"accountId", account_},
                         {"request", {{"event_id", item.id}, {"split_at", occurrence_start(3)}, {"summary", title},
                                      {"dtstart", occurrence_start(3)}, {"dtend", occurrence_start(3, 10)},
                                      {"all_day", false}, {"alarms", Json::array()}}}});
      const bool ok = answer.code == 0 && answer.value.is_string();
      // The old series keeps its title and loses its later occurrences.
      record(item, UserEdit::Op::update, kept, collection_of(item), answer.code == 0);
      if (ok) {
        made.split_from = s.item;
        made.split_edit = static_cast<int>(item.edits.size()) - 1;
        made.id = answer.value.get<std::string>();
        // The new series goes where the old one stands, which another client's move may have changed unseen here.
        made.edits.push_back({UserEdit::Op::create, title, stored_calendar(made).value_or(collection_of(item)), true,
                              fake_now()});
        made.uid = stored_uid(made);
      }
    }
    items_.push_back(made);
  }

  // The title a split keeps is the one the series' row holds, which is the user's last only while no copy of
  // another client's won over it: then it is an earlier edit's (another client's title is none of the user's).
  std::string kept_title(const Item& item) {
    auto conn = open_app_db(*sandbox_, 5000ms);
    const std::string held = scalar(conn, "SELECT summary FROM events WHERE id = '" + item.id + "'");
    const bool of_an_edit = std::any_of(item.edits.begin(), item.edits.end(), [&](const UserEdit& e) {
      return (e.op == UserEdit::Op::create || e.op == UserEdit::Op::update) && e.summary == held;
    });
    return of_an_edit ? held : last_master_title(item);
  }

  static std::string last_master_title(const Item& item) {
    for (auto e = item.edits.rbegin(); e != item.edits.rend(); ++e)
      if (e->op == UserEdit::Op::create || e->op == UserEdit::Op::update) return e->summary;
    return item.delivered;
  }

  void record(Item& item, UserEdit::Op op, const std::string& title, const std::string& collection, bool ok) {
    item.edits.push_back({op, title, collection, ok, fake_now()});
    item.edits.back().made_at = sent_at_;
    if (ok) ++result_.edits;
    if (item.uid.empty()) item.uid = stored_uid(item);
  }

  // Another client's new resource: an invitation naming the user as its attendee, or an import of two events (or
  // to-dos) of their own UIDs in one resource. Its items are the program's once a pass lists them (adopt_delivered).
  void deliver(const Step& s) {
    const bool invite = s.other == Other::invite;
    const bool todos = !invite && s.kind == ItemKind::todo;
    const int first = static_cast<int>(items_.size());
    std::string events;
    for (int n = 0; n < (invite ? 1 : 2); ++n) {
      Item item{.kind = todos ? ItemKind::todo : ItemKind::event};
      item.uid = std::string(invite ? "invite-" : "import-") + std::to_string(seed_) + "-" + std::to_string(first + n);
      item.delivered = "i" + std::to_string(first + n) + "-v0";
      if (todos) {
        events += "BEGIN:VTODO\r\nUID:" + item.uid + "\r\nDTSTAMP:20270101T000000Z\r\nDUE:2027010" +
                  std::to_string(5 + n) + "T090000Z\r\nSUMMARY:" + item.delivered + "\r\nEND:VTODO\r\n";
        items_.push_back(item);
        continue;
      }
      events += "BEGIN:VEVENT\r\nUID:" + item.uid + "\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:2027010" +
                std::to_string(5 + n) + "T090000Z\r\nDTEND:2027010" + std::to_string(5 + n) + "T100000Z\r\nSUMMARY:" +
                item.delivered + "\r\nSEQUENCE:0\r\n" +
                (invite ? "ORGANIZER;CN=Boss:mailto:boss@corp.test\r\nATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" +
                              email_ + "\r\n"
                        : "") +
                "END:VEVENT\r\n";
      items_.push_back(item);
    }
    const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Elsewhere//Calendar//EN\r\n" + events +
                             "END:VCALENDAR\r\n";
    const std::string resource = std::string(invite ? "invite-" : "import-") + std::to_string(first) + ".ics";
    const Json made = fake_.control("POST", "/__fake/dav/other",
                                    {{"create", {{"collection", "work"}, {"resource", resource}, {"text", text}}}});
    trace("  other client: " + made.dump());
  }

  // The rows a pass made of delivered items, taken as those items' once listed.
  void adopt_delivered() {
    for (auto& item : items_) {
      if (item.delivered.empty() || !item.id.empty()) continue;
      auto conn = open_app_db(*sandbox_, 5000ms);
      item.id = scalar(conn, item.kind == ItemKind::todo
                                 ? "SELECT COALESCE(MAX(id), '') FROM todos WHERE uid = '" + item.uid + "' AND deleted = 0"
                                 : "SELECT COALESCE(MAX(id), '') FROM events WHERE uid = '" + item.uid +
                                       "' AND recurrence_id IS NULL AND deleted = 0");
      if (item.id.starts_with("error")) item.id.clear();
    }
  }

  // The user's answer to an invitation, for the whole event; with `beside_pass`, a pass the user asked for runs while
  // the answer is on its way, so that its pull may store a write of the answer the program has not heard of yet.
  void answer(const Step& s) {
    if (!usable(s.item)) return;
    if (s.beside_pass) {
      auto passing = std::async(std::launch::async, [this] {
        return call(*sandbox_, "sync_calendars", {{"accountId", account_}});
      });
      Step alone = s;
      alone.beside_pass = false;
      answer(alone);
      passing.wait();
      return;
    }
    Item& item = items_[s.item];
    auto answered = cmd("update_attendee_partstat", {{"request", {{"account_id", account_}, {"event_id", item.id},
                                                                  {"scope", "all"}, {"partstat", s.partstat}}}});
    record(item, UserEdit::Op::answer, last_master_title(item), collection_of(item), answered.code == 0);
    item.edits.back().partstat = s.partstat;
  }

  void other_edit(const Step& s) {
    if (s.other == Other::invite || s.other == Other::import) return deliver(s);
    if (s.item < 0 || s.item >= static_cast<int>(items_.size()) || items_[s.item].uid.empty()) return;
    Item& item = items_[s.item];
    Json body = {{"uid", item.uid}};
    switch (s.other) {
      case Other::invite:
      case Other::import: return;  // delivered by deliver()
      case Other::edit:
        body["marker"] = "o" + std::to_string(++others_);
        body["unreadable"] = s.unreadable;
        // A value the program keeps in its rows as well: an edit of ours sent over this copy keeps it.
        body["fields"] = true;
        break;
      case Other::move: body["move_to"] = "work"; break;
      case Other::remove: body["remove"] = true; break;
      case Other::restore: body["restore"] = true; break;
      case Other::copy: body["copy"] = true; break;
      case Other::copy_elsewhere: body["copy_elsewhere"] = true; break;
      case Other::undo: body["undo"] = true; break;
      case Other::cut_reads: body["cut_reads"] = true; break;
      case Other::whole_reads: body["cut_reads"] = false; break;
    }
    Json edited = fake_.control("POST", "/__fake/dav/other", body);
    // A move goes to the calendar the item is not in.
    if (s.other == Other::move && !edited.value("found", false)) {
      body["move_to"] = "home";
      edited = fake_.control("POST", "/__fake/dav/other", body);
    }
    if (edited.value("found", false)) ++item.other_edits;
    trace("  other client: " + edited.dump());
  }

  void fault(const Step& s) {
    if (waits_for_answers_) {  // the journal is read over the wire: only when a step will ask for it
      const auto journal = fake_.journal();
      fault_set_at_[s.method + (s.cards ? " cards" : "")] = journal.empty() ? 0 : journal.back().id;
    }
    FakeMatch match{.method = s.method, .path = s.cards ? "/dav/cards/user/*" : "/dav/home/user/*"};
    FakeAnswer answer;
    switch (s.fault) {
      case Fault::hold_before: answer.delay = std::chrono::milliseconds(s.ms); break;
      case Fault::hold_after: answer.apply = true; answer.delay = std::chrono::milliseconds(s.ms); break;
      case Fault::drop_before: answer.drop = true; break;
      case Fault::drop_after: answer.apply = true; answer.drop = true; break;
      case Fault::hang_after: answer.apply = true; answer.hang = true; break;
      case Fault::cut: answer.truncate_after = 20; break;
      case Fault::refuse_5xx: answer.status = 503; answer.body = "busy"; break;
      case Fault::refuse_5xx_after: answer.apply = true; answer.status = 500; answer.body = "oops"; break;
      // A server words a MOVE it carried out as a bare 200; one it refused (its target taken) it answers as refused.
      case Fault::ok_200_after: answer.apply = answer.only_if_done = true; answer.status = 200; answer.body = ""; break;
      case Fault::multi_207_after:
      case Fault::multi_207_before:
        answer.apply = s.fault == Fault::multi_207_after;
        answer.status = 207;
        answer.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
        answer.body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\"><d:response>"
                      "<d:href>/dav/home/user/</d:href><d:status>HTTP/1.1 423 Locked</d:status></d:response>"
                      "</d:multistatus>";
        break;
      case Fault::refuse_for_good: answer.status = s.status; answer.body = "refused"; break;
      // A success worded without the ETag the server gave the text.
      case Fault::no_etag_after: answer.apply = answer.only_if_done = true; answer.status = 204; answer.body = ""; break;
      case Fault::other_first: {
        if (s.item < 0 || s.item >= static_cast<int>(items_.size()) || items_[s.item].uid.empty()) return;
        // Another client edits the item as the next such request arrives: when that request is the item's own, a
        // 412 it could not have avoided.
        answer.other_first = Json{{"uid", items_[s.item].uid}, {"marker", "o" + std::to_string(++others_)}};
        ++items_[s.item].other_edits;
        break;
      }
    }
    // Requests answered as usual first, so that the fault meets a later one.
    std::vector<FakeAnswer> answers(static_cast<std::size_t>(std::max(s.after, 0)));
    answer.times = std::max(s.times, 1);
    answers.push_back(answer);
    fake_.script(match, answers);
  }

  void server_mode(ServerMode mode) {
    if (mode == ServerMode::home_refuses_queries) {
      fake_.control("POST", "/__fake/dav/home_queries", {{"status", 403}});
      return;
    }
    if (mode == ServerMode::versions_of_members || mode == ServerMode::versions_of_last_written) {
      const char* versions = mode == ServerMode::versions_of_members ? "members" : "last_written";
      fake_.control("POST", "/__fake/dav/versions", {{"calendars", versions}, {"cards", versions}});
      return;
    }
    if (mode == ServerMode::home_calendar_refuses_uid_search) {
      fake_.control("POST", "/__fake/dav/uid_search", {{"calendar", "home"}, {"status", 403}});
      return;
    }
    if (mode == ServerMode::rewrites_calendars) rewrite_["calendars"] = {"PRODID"};
    if (mode == ServerMode::rewrites_cards) rewrite_["cards"] = {"REV", "PRODID"};
    fake_.control("POST", "/__fake/dav/rewrite", rewrite_);
  }

  void sync() {
    (void)cmd("sync_calendars", {{"accountId", account_}});
    (void)cmd("sync_contacts_cmd", {{"accountId", account_}});
  }

  void perform(const Step& s) {
    adopt_delivered();
    switch (s.op) {
      case Step::Op::create: create(s); break;
      case Step::Op::update:
        if (s.beside_pass) update_beside_pass(s.item);
        else update(s.item);
        break;
      case Step::Op::move: move(s.item); break;
      case Step::Op::remove: remove(s.item); break;
      case Step::Op::other_edit: other_edit(s); break;
      case Step::Op::fault: fault(s); break;
      case Step::Op::kill:
        if (!s.method.empty()) wait_for_an_answer(s.method, s.cards, s.status);
        kill_program(s.ms);
        break;
      case Step::Op::pause:
        if (!s.method.empty()) wait_for_an_answer(s.method, s.cards, s.status);
        std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
        break;
      case Step::Op::sync: sync(); break;
      case Step::Op::exception: exception(s); break;
      case Step::Op::split: split(s); break;
      case Step::Op::server: server_mode(s.mode); break;
      case Step::Op::answer: answer(s); break;
      case Step::Op::held_pass: remove_beside_held_pass(s.item); break;
    }
  }

  std::size_t writes_so_far() const {
    return fake_.control("GET", "/__fake/dav/history").value("writes", Json::array()).size();
  }

  // Faults off, then the user's syncs until a round writes nothing and no row waits; how long it took to settle.
  Healing heal() {
    journal_from_ = fake_.journal().empty() ? 0 : fake_.journal().back().id;
    for (const auto& r : fake_.journal())
      if (r.path.starts_with("/dav/") && r.ended <= 0) journal_from_ = std::min(journal_from_, r.id - 1);
    fake_.clear_scripts();
    Healing healing{.last_fault_at = fake_now()};
    healing_from_ = healing.last_fault_at;
    healing_ = true;
    trace("healing at " + since_start());
    const auto in_flight_deadline = std::chrono::steady_clock::now() + 135s;
    bool quiet = false;
    for (int round = 0; round < 8 && !quiet; ++round) {
      const auto before = writes_so_far();
      sync();
      // Pushes a sync set off may still be on their way, and an edit queued behind a write whose answer never
      // comes waits out that request's time limit before it goes, and a push a killed program marked under way is
      // left to it for a minute: the healing as a whole waits that long for them, not each round.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(in_flight_deadline - std::chrono::steady_clock::now());
      (void)eventually([&] { return count_rows("dirty = 1 AND (push_status IS NULL OR push_status = 'pending')") == 0; },
                       std::max(left, std::chrono::milliseconds(1000)), 100ms);
      const auto waiting = count_rows("dirty = 1 AND (push_status IS NULL OR push_status IN ('pending', 'ok', 'failed_transient'))");
      quiet = round > 0 && writes_so_far() == before && waiting == 0;
      if (quiet) {
        // A push between two tries of one request shows nothing on its way, and its row may show a refusal held
        // while it reads (an edit queued behind it goes next): quiet once the program has asked the server nothing
        // for longer than its longest wait between tries, and nothing changed meanwhile.
        wait_for_silence(kSilence);
        quiet = writes_so_far() == before && count_rows("dirty = 1 AND (push_status IS NULL OR push_status IN "
                                                        "('pending', 'ok', 'failed_transient'))") == 0;
      }
    }
    if (!quiet) trace("  not quiet after 8 rounds");
    stop_watching();
    watch_healing();
    healing.settled_at = settled_at_;
    healing.held_until = held_until_;
    healing.unsettled = unsettled_;
    healing.lost_and_back = lost_and_back_;
    trace("  settled " + (settled_at_ < 0 ? std::string("never") : std::to_string(settled_at_ - healing.last_fault_at) + " s") +
          " after the faults went off" + (held_until_ > 0 ? ", a held answer until " +
          std::to_string(held_until_ - healing.last_fault_at) + " s" : "") + "; healed at " + since_start());
    return healing;
  }

  // Until no request to the DAV server is open and the last ended `silence` ago, or 30 s have passed.
  void wait_for_silence(std::chrono::milliseconds silence) {
    const double wanted = std::chrono::duration<double>(silence).count();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      double last = 0;
      bool open = false;
      for (const auto& r : fake_.journal()) {
        if (!r.path.starts_with("/dav/")) continue;
        if (r.ended <= 0) open = true;
        last = std::max(last, r.ended);
      }
      const double quiet_for = fake_now() - last;
      if (!open && quiet_for >= wanted) return;
      std::this_thread::sleep_for(open ? 100ms : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::duration<double>(wanted - quiet_for)) + 20ms);
    }
  }

  int count_rows(const std::string& where) {
    auto conn = open_app_db(*sandbox_, 5000ms);
    int total = 0;
    for (const char* table : {"events", "todos", "raw_contacts"})
      total += std::atoi(scalar(conn, std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + where).c_str());
    return total;
  }

  // The series' masters, to-dos and cards; with `occurrences`, the events' rows of one occurrence instead.
  std::vector<Row> read_rows(bool occurrences = false) {
    std::vector<Row> rows;
    auto conn = open_app_db(*sandbox_, 5000ms);
    const std::pair<const char*, ItemKind> tables[] = {
        {"events", ItemKind::event}, {"todos", ItemKind::todo}, {"raw_contacts", ItemKind::card}};
    for (const auto& [table, kind] : tables) {
      if (occurrences && kind != ItemKind::event) continue;
      const std::string title = kind == ItemKind::card ? "display_name" : "summary";
      const std::string columns =
          "id || char(31) || uid || char(31) || dirty || char(31) || deleted || char(31) || COALESCE(etag, '') || "
          "char(31) || COALESCE(url, '') || char(31) || COALESCE(push_status, '') || char(31) || "
          "COALESCE(push_refused_status, 0) || char(31) || COALESCE(" + title + ", '') || char(31) || ";
      const std::string where = kind != ItemKind::event ? ""
                                : occurrences           ? " WHERE recurrence_id IS NOT NULL"
                                                        : " WHERE recurrence_id IS NULL";
      const std::string answer = kind == ItemKind::event ? " || char(31) || UPPER(COALESCE(self_partstat, ''))" : " || char(31) || ''";
      std::string text = scalar(conn, "SELECT group_concat(" + columns + "out_of_date" + answer + ", char(30)) FROM " + table + where);
      // Before the column exists nothing is marked out of date.
      if (text.starts_with("error"))
        text = scalar(conn, "SELECT group_concat(" + columns + "0" + answer + ", char(30)) FROM " + table + where);
      if (text.starts_with("error")) throw std::runtime_error("rows unreadable: " + text);
      std::size_t at = 0;
      while (at < text.size()) {
        auto end = text.find('\x1e', at);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> f;
        std::size_t from = at;
        for (auto sep = text.find('\x1f', from); sep != std::string::npos && sep < end; sep = text.find('\x1f', from)) {
          f.push_back(text.substr(from, sep - from));
          from = sep + 1;
        }
        f.push_back(text.substr(from, end - from));
        if (f.size() == 11)
          rows.push_back({.kind = kind, .id = f[0], .uid = f[1], .etag = f[4], .url = f[5], .push_status = f[6],
                          .summary = f[8], .refused_status = std::atoi(f[7].c_str()), .dirty = f[2] == "1",
                          .deleted = f[3] == "1", .out_of_date = f[9] == "1", .partstat = f[10]});
        at = end + 1;
      }
    }
    return rows;
  }

  std::map<std::string, std::string> read_stored_versions() {
    auto conn = open_app_db(*sandbox_, 5000ms);
    const std::string text =
        scalar(conn, "SELECT group_concat(url || char(31) || COALESCE(ctag, ''), char(30)) FROM calendars WHERE is_sync = 1");
    if (text.starts_with("error")) throw std::runtime_error("calendars unreadable: " + text);
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
      auto end = text.find('\x1e', at);
      if (end == std::string::npos) end = text.size();
      const std::string entry = text.substr(at, end - at);
      const auto sep = entry.find('\x1f');
      if (sep != std::string::npos)
        out[platform::url::percent_decode(path_of(entry.substr(0, sep)))] = entry.substr(sep + 1);
      at = end + 1;
    }
    return out;
  }

  Observed observe() {
    Observed seen;
    seen.calendars = fake_.control("GET", "/__fake/dav/state")["calendars"];
    seen.books = fake_.control("GET", "/__fake/dav/cards/state")["books"];
    seen.history = fake_.control("GET", "/__fake/dav/history");
    seen.rows = read_rows();
    seen.occurrence_rows = read_rows(true);
    seen.stored_versions = read_stored_versions();
    for (const auto& r : fake_.journal()) {
      if (!r.path.starts_with("/dav/")) continue;
      DavRequest request{.method = r.method, .path = r.path, .if_match = r.header("If-Match").value_or(""),
                         .if_none_match = r.header("If-None-Match").value_or(""),
                         .destination = r.header("Destination").value_or(""), .status = r.status,
                         .started = r.started, .ended = r.ended, .cut = r.cut};
      if (r.method == "PUT") {
        request.uid = uid_of(r.body);
        request.uids = uids_in(r.body);
        request.partstat = partstat_of(r.body);
        request.titles = titles_of(r.body, r.path.starts_with("/dav/cards/") ? ItemKind::card : ItemKind::event);
      }
      seen.requests.push_back(std::move(request));
    }
    std::lock_guard lock(events_mutex_);
    seen.told = told_;
    seen.kills = kills_;
    for (const auto& line : told_lines_) trace("  told at " + line);
    return seen;
  }

  MailPeers peers_;
  double sent_at_ = 0;  // when the last command went out, on the fake's clock
  std::uint64_t seed_;
  std::chrono::steady_clock::time_point started_{};
  Prng rng_{seed_ ^ 0x5eedull};
  RunResult result_;
  FakeZeph fake_;
  std::unique_ptr<Sandbox> sandbox_;
  std::unique_ptr<Process> instance_;
  std::vector<std::unique_ptr<EventStream>> events_;
  int starts_ = 0, others_ = 0;
  int exit_signals_ = 0;  // exit requests by a signal in the program's log, so far
  bool waits_for_answers_ = false;  // a kill or pause of the schedule waits for an answer (wait_for_an_answer)
  std::map<std::string, std::int64_t> fault_set_at_;  // per method (" cards" after it): the journal's last id then
  double alive_at_ = 0;   // when the program last answered a command, on the fake's clock
  std::string email_, account_, book_id_;
  std::map<std::string, std::string> calendar_ids_;
  std::vector<Item> items_;
  std::vector<std::string> crashes_;
  std::vector<std::string> step_violations_;  // seen right after a step, which healing could hide
  std::vector<double> kills_;  // when each SIGKILL was sent, on the fake's clock
  Json rewrite_ = {{"calendars", Json::array()}, {"cards", Json::array()}};
  // The event streams' readers' (what the events told) and the watcher thread's (the healing's progress).
  std::mutex events_mutex_;
  std::vector<Telling> told_;
  std::vector<std::string> told_lines_;
  std::atomic<double> clock_offset_ = 0;  // read by the event streams' readers too
  std::thread watcher_;
  std::atomic<bool> stop_watch_{false}, healing_{false};
  std::int64_t journal_from_ = 0;
  double settled_at_ = -1, held_until_ = 0;
  std::vector<std::string> unsettled_;
  struct Listing {
    bool listed = false, reported = false;
    double gone_at = 0;  // when a look first missed it (0: listed at the last look)
  };
  std::map<std::string, Listing> listing_;  // by kind and UID, over the looks while healing
  std::vector<std::string> lost_and_back_;
  double healing_from_ = 0;
};

}  // namespace

RunResult run_schedule(const MailPeers& peers, std::uint64_t seed, const std::vector<Step>& steps) {
  FaultRun run(peers, seed);
  return run.run(steps);
}

std::vector<std::uint64_t> seeds_from_environment(const std::vector<std::uint64_t>& otherwise) {
  const char* one = std::getenv("BRIMLET_PUSH_FAULT_SEED");
  if (one == nullptr || *one == '\0') return otherwise;
  return {std::strtoull(one, nullptr, 10)};
}

}  // namespace brimlet::testing::push_faults
