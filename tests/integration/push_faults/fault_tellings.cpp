#include "integration/push_faults/fault_tellings.h"

#include "platform/url/url.h"

#include <algorithm>

namespace brimlet::testing::push_faults {

namespace {

using Json = nlohmann::json;

bool is_write(const std::string& method) { return method == "PUT" || method == "DELETE" || method == "MOVE"; }

std::string collection_part(const std::string& location) { return location.substr(0, location.find('/')); }

// The components of the UID `uid` (bare) in a calendar text, occurrences too, their lines without line ends; empty
// when it holds none. A component another client left unreadable (its END names another component) ends where the
// next component or the calendar does, so that its part reads the same wherever a write of ours put it.
std::string components_of(const std::string& text, const std::string& uid) {
  std::string out;
  for (const char* name : {"VEVENT", "VTODO"}) {
    const std::string begin = std::string("BEGIN:") + name, end_line = std::string("END:") + name;
    for (auto at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
      const auto end = std::min({text.find(end_line, at), text.find("BEGIN:VEVENT", at + 1),
                                 text.find("BEGIN:VTODO", at + 1), text.find("END:VCALENDAR", at)});
      const std::string component = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (bare_uid(line_value(component, "UID")) != uid) continue;
      for (std::size_t from = 0; from < component.size();) {
        auto next = component.find('\n', from);
        if (next == std::string::npos) next = component.size();
        std::string line = component.substr(from, next - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += line + "\n";
        from = next + 1;
      }
    }
  }
  return out;
}

}  // namespace

std::string location_of(const std::string& path) {
  std::string p = platform::url::percent_decode(path);
  if (const auto scheme = p.find("://"); scheme != std::string::npos) {
    const auto slash = p.find('/', scheme + 3);
    p = slash == std::string::npos ? "/" : p.substr(slash);
  }
  for (const char* home : {"/dav/home/user/", "/dav/cards/user/"})
    if (p.starts_with(home)) return p.substr(std::string(home).size());
  return p;
}

ServerRecord::ServerRecord(const Observed& seen) : seen_(seen) {
  for (const auto& w : seen.history.value("writes", Json::array())) {
    const std::string at = w.value("collection", "") + "/" + w.value("resource", "");
    if (w["data"].is_string()) {
      const auto uids = uids_in(w["data"].get<std::string>());
      const auto add = [&](const std::string& place) {
        auto& held = uid_at_[place];
        for (const auto& uid : uids)
          if (std::find(held.begin(), held.end(), uid) == held.end()) held.push_back(uid);
      };
      add(at);
      if (w["to"].is_array() && w["to"].size() == 2) add(w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>());
    }
  }
}

std::vector<const DavRequest*> ServerRecord::writes_of(const Item& item, double before) const {
  std::vector<const DavRequest*> out;
  const std::string uid = bare_uid(item.uid);
  for (const auto& r : seen_.requests) {
    if (!is_write(r.method) || r.started > before) continue;
    std::vector<std::string> of = r.uids;
    if (of.empty() && !r.uid.empty()) of.push_back(bare_uid(r.uid));
    const auto known = uid_at_.find(location_of(r.path));
    const bool held_there = known != uid_at_.end() && std::find(known->second.begin(), known->second.end(), uid) != known->second.end();
    if (of.empty() && known != uid_at_.end()) of = known->second;
    // A PUT of a resource that held the item, without it, takes the item out of it: a delete of it.
    const bool takes_out = r.method == "PUT" && !r.uids.empty() && held_there;
    if (std::find(of.begin(), of.end(), uid) != of.end() || takes_out) out.push_back(&r);
  }
  return out;
}

int ServerRecord::edit_of(const Item& item, const DavRequest& r) const {
  // A PUT of a shared resource without the item is the user's delete of it.
  if (r.method == "PUT" && !r.uids.empty() &&
      std::find(r.uids.begin(), r.uids.end(), bare_uid(item.uid)) == r.uids.end()) {
    for (int k = static_cast<int>(item.edits.size()) - 1; k >= 0; --k)
      if (item.edits[k].op == UserEdit::Op::remove) return k;
    return -1;
  }
  // A MOVE is sent inside its command: it is the move whose command was still waiting when the request went out,
  // not a later move to the same calendar.
  if (r.method == "MOVE")
    for (int k = 0; k < static_cast<int>(item.edits.size()); ++k) {
      const UserEdit& e = item.edits[k];
      if (e.op == UserEdit::Op::move && e.answered_at > 0 && e.answered_at >= r.started &&
          e.collection == collection_part(location_of(r.destination)))
        return k;
    }
  int move_anywhere = -1;
  for (int k = static_cast<int>(item.edits.size()) - 1; k >= 0; --k) {
    const UserEdit& e = item.edits[k];
    // An answer keeps the event's title: the PUT carrying it holds its PARTSTAT too. An edit made once the request
    // had gone out is not in it, though it keeps the title (a split keeps the series' own).
    const bool made_after = e.made_at > 0 && e.made_at > r.started;
    if (r.method == "PUT" && !made_after && e.op != UserEdit::Op::move && e.op != UserEdit::Op::remove &&
        std::find(r.titles.begin(), r.titles.end(), e.summary) != r.titles.end() &&
        (e.op != UserEdit::Op::answer || r.partstat == e.partstat))
      return k;
    // A delete made after the DELETE went out (a move out of a shared resource takes its copy back with one) is not
    // that request's: the user's command comes only once the edit before it has answered.
    const bool sent_before = k > 0 && item.edits[k - 1].answered_at > 0 && r.started < item.edits[k - 1].answered_at;
    if (r.method == "DELETE" && e.op == UserEdit::Op::remove && !sent_before) return k;
    if (r.method == "MOVE" && e.op == UserEdit::Op::move) {
      if (e.collection == collection_part(location_of(r.destination))) return k;
      if (move_anywhere < 0) move_anywhere = k;
    }
  }
  return move_anywhere;
}

int ServerRecord::edit_stopped_at_a_read(const Item& item, const std::vector<const DavRequest*>& writes, double at,
                                         bool a_delete) const {
  const auto last = std::find_if(writes.rbegin(), writes.rend(), [](const DavRequest* r) { return r->method != "DELETE"; });
  if (last == writes.rend()) return -1;
  const DavRequest& written = **last;
  // Only a read sent once the edit was made can be its push's.
  const auto read_failed_since = [&](double made_at) {
    return std::any_of(seen_.requests.begin(), seen_.requests.end(), [&](const DavRequest& q) {
      return q.method == "GET" && (q.cut || q.status < 200 || q.status >= 300) && q.started >= written.started &&
             q.started >= made_at && q.started <= at && location_of(q.path) == location_of(written.path);
    });
  };
  const int carried = edit_of(item, written);
  for (int k = static_cast<int>(item.edits.size()) - 1; k > carried; --k) {
    const UserEdit& e = item.edits[k];
    const bool a_text = e.op == UserEdit::Op::create || e.op == UserEdit::Op::update || e.op == UserEdit::Op::exception;
    const bool wanted = a_delete ? e.op == UserEdit::Op::remove : a_text;
    if (wanted && e.made_at > 0 && e.made_at <= at) return read_failed_since(e.made_at) ? k : -1;
  }
  return -1;
}

int ServerRecord::delete_refused_at_a_read(const Item& item, const std::vector<const DavRequest*>& writes,
                                           double at) const {
  const auto last = std::find_if(writes.rbegin(), writes.rend(), [](const DavRequest* r) { return r->method != "DELETE"; });
  if (last == writes.rend()) return -1;
  const std::string location = location_of((*last)->path);
  for (int k = static_cast<int>(item.edits.size()) - 1; k >= 0; --k) {
    const UserEdit& e = item.edits[k];
    if (e.op != UserEdit::Op::remove || e.made_at <= 0 || e.made_at > at) continue;
    const auto since = [&](const DavRequest& q) { return q.started >= e.made_at && q.started <= at; };
    const bool deleted_since = std::any_of(writes.begin(), writes.end(), [&](const DavRequest* r) {
      return r->method == "DELETE" && since(*r);
    });
    const bool read_since = std::any_of(seen_.requests.begin(), seen_.requests.end(), [&](const DavRequest& q) {
      return q.method == "GET" && since(q) && location_of(q.path) == location;
    });
    return !deleted_since && read_since ? k : -1;
  }
  return -1;
}

int ServerRecord::named_edit(const Item& item, const std::string& op, int status, double at) const {
  const auto writes = writes_of(item, at);
  if (status == 412 && op == "delete")
    if (const int unsent = delete_refused_at_a_read(item, writes, at); unsent >= 0) return unsent;
  // An edit's failure names the writes of its text, never a delete of the item the user made after it.
  const bool of_a_text = op == "update" || op == "create";
  if (status == 0 && (of_a_text || op == "delete"))
    if (const int unsent = edit_stopped_at_a_read(item, writes, at, !of_a_text); unsent >= 0) return unsent;
  for (auto r = writes.rbegin(); r != writes.rend(); ++r) {
    if (of_a_text && (*r)->method == "DELETE") continue;
    // A refusal names the request it followed: the one answered with it, or the 412 its read went on from. A delete
    // that met 404 reads where the item may have moved, and gives way to another client's copy there with a 412.
    const bool moved_delete = status == 412 && (*r)->method == "DELETE" && (*r)->status == 404;
    if (status != 0 && (*r)->status != status && (*r)->status != 412 && !moved_delete) continue;
    // Another item's write of a shared resource carries this one's part as the server held it, none of the user's
    // edits of it: the telling names this item's own request before it (a held edit judged once the copy reads).
    // One sent once the server held nothing there carries no part of this item, and took none out unless it landed.
    const int edit = edit_of(item, **r);
    const auto& uids = (*r)->uids;
    const bool leaves_it_out = !uids.empty() && std::find(uids.begin(), uids.end(), bare_uid(item.uid)) == uids.end();
    const bool landed = (*r)->status >= 200 && (*r)->status < 300;
    if (edit < 0 && (*r)->method == "PUT" && (uids.size() > 1 || (leaves_it_out && !landed))) continue;
    return edit;
  }
  return -1;
}

std::optional<HeldCopy> ServerRecord::copy_at(const Item& item, double at) const {
  std::string ignored_op, ignored_by;
  return replay(item, at, ignored_op, ignored_by);
}

std::optional<HeldCopy> ServerRecord::copy_at(const Item& item, double at, const std::string& location) const {
  std::string ignored_op, ignored_by;
  return replay(item, at, ignored_op, ignored_by, nullptr, &location);
}

int ServerRecord::copies_at(const Item& item, double at) const {
  std::string ignored_op, ignored_by;
  int held = 0;
  (void)replay(item, at, ignored_op, ignored_by, &held);
  return held;
}

std::optional<HeldCopy> ServerRecord::replay(const Item& item, double at, std::string& last_op, std::string& last_by,
                                             int* held, const std::string* location) const {
  const std::string uid = bare_uid(item.uid);
  std::map<std::string, HeldCopy> placed;
  std::map<std::string, std::vector<std::string>> uids_of_copy;
  std::map<std::string, std::string> part_at;  // the item's own components in the copy at each place
  const auto holds = [&](const std::string& where) {
    const auto& uids = uids_of_copy[where];
    return std::find(uids.begin(), uids.end(), uid) != uids.end();
  };
  for (const auto& w : seen_.history.value("writes", Json::array())) {
    if (w.value("at", 0.0) > at) break;
    const std::string where = w.value("collection", "") + "/" + w.value("resource", "");
    const std::string op = w.value("op", ""), who = w.value("who", "");
    std::vector<std::string> of;
    if (op == "put") {
      const std::string data = w["data"].is_string() ? w["data"].get<std::string>() : "";
      HeldCopy c{.location = where, .titles = titles_of(data, item.kind), .content_by = who,
                 .etag = w.value("etag", ""), .readable = closes(data), .partstat = partstat_of(data)};
      of = uids_in(data);
      // A text without the item where a copy of it stood takes it out: a delete of it.
      if (placed.contains(where) && holds(where) && std::find(of.begin(), of.end(), uid) == of.end()) {
        last_op = "delete";
        last_by = who;
      }
      if (const auto before = placed.find(where); before != placed.end() && uids_of_copy[where] == of)
        c.moved_by = before->second.moved_by;
      // A write of a resource several items share (or shared until this write took one out) carries the other items'
      // parts as the server held them: the item's part carried unchanged is still the text of whoever wrote it before.
      std::string own_part = components_of(data, uid);
      const bool shared = of.size() > 1 || uids_of_copy[where].size() > 1;
      if (const auto before = placed.find(where);
          before != placed.end() && holds(where) && shared && !own_part.empty() && part_at[where] == own_part)
        c.content_by = before->second.content_by;
      part_at[where] = std::move(own_part);
      placed[where] = c;
      uids_of_copy[where] = of;
    } else if (const auto before = placed.find(where); before != placed.end()) {
      HeldCopy c = before->second;
      of = uids_of_copy[where];
      placed.erase(before);
      if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
        c.moved_by = who;
        c.location = w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>();
        placed[c.location] = c;
        uids_of_copy[c.location] = of;
        part_at[c.location] = part_at[where];
      }
    }
    if (std::find(of.begin(), of.end(), uid) != of.end()) {
      last_op = op;
      last_by = who;
    }
  }
  std::optional<HeldCopy> first;
  for (const auto& [where, c] : placed)
    if (holds(where)) {
      if (!first && (location == nullptr || where == *location)) first = c;
      if (held != nullptr) ++*held;
    }
  return first;
}

bool ServerRecord::held_own(const Item& item, int edit, double at) const {
  if (edit < 0 || edit >= static_cast<int>(item.edits.size())) return false;
  std::string last_op, last_by;
  const auto copy = replay(item, at, last_op, last_by);
  const UserEdit& e = item.edits[edit];
  switch (e.op) {
    case UserEdit::Op::create:
    case UserEdit::Op::update:
    case UserEdit::Op::exception:
      return copy && copy->content_by == "client" &&
             std::find(copy->titles.begin(), copy->titles.end(), e.summary) != copy->titles.end();
    case UserEdit::Op::answer:
      return copy && copy->content_by == "client" && copy->partstat == e.partstat &&
             std::find(copy->titles.begin(), copy->titles.end(), e.summary) != copy->titles.end();
    case UserEdit::Op::move:
      return copy && copy->moved_by == "client" && collection_part(copy->location) == e.collection;
    case UserEdit::Op::remove:
      return !copy && last_op == "delete" && last_by == "client";
  }
  return false;
}

bool ServerRecord::answered_ok(const Item& item, int edit, double at) const {
  const auto heard = [&](const DavRequest& r) {
    return std::none_of(seen_.kills.begin(), seen_.kills.end(),
                        [&](double k) { return k >= r.started && k <= r.ended + kAnswerHeardSeconds; });
  };
  for (const auto* r : writes_of(item, at))
    if (r->status >= 200 && r->status < 300 && r->status != 207 && r->ended > 0 && r->ended <= at &&
        edit_of(item, *r) == edit && heard(*r))
      return true;
  return false;
}

}  // namespace brimlet::testing::push_faults
