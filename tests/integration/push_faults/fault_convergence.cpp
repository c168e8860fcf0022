#include "integration/push_faults/fault_convergence.h"

#include <algorithm>
#include <map>
#include <set>

#include "integration/push_faults/fault_tellings.h"
#include "platform/url/url.h"

namespace brimlet::testing::push_faults {

namespace {

// A copy the server holds at the end, by its decoded path and UID (a resource may hold several events).
struct Held {
  std::string etag, title;
  bool readable = true;
  std::string uid{};
  std::string partstat{};
};

// The collection part of a decoded path ("/dav/home/user/work/a.ics" -> "/dav/home/user/work/").
std::string collection_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// Each item of a text it holds, as a copy of its own.
void add_held(std::vector<std::pair<std::string, Held>>& out, const std::string& path, const nlohmann::json& entry,
              ItemKind kind) {
  const std::string data = entry.value("data", "");
  auto uids = uids_in(data);
  if (uids.empty()) uids.push_back("");
  for (const auto& uid : uids)
    out.push_back({path, {entry.value("etag", ""), title_for(data, uid, kind), closes(data), uid, partstat_of(data)}});
}

std::vector<std::pair<std::string, Held>> held_copies(const Observed& seen) {
  std::vector<std::pair<std::string, Held>> out;
  if (seen.calendars.is_object())
    for (const auto& [name, c] : seen.calendars.items()) {
      const nlohmann::json resources = c.value("resources", nlohmann::json::object());
      for (const auto& [resource, entry] : resources.items())
        add_held(out, "/dav/home/user/" + name + "/" + resource, entry, ItemKind::event);
    }
  if (seen.books.is_object())
    for (const auto& [name, b] : seen.books.items())
      for (const auto& [card, entry] : b.items()) add_held(out, "/dav/cards/user/" + name + "/" + card, entry, ItemKind::card);
  return out;
}

std::string row_path(const Row& r) { return platform::url::percent_decode(path_of(r.url)); }

// The items' own resources, as "collection/resource UID": where a text of ours put an item of the run, or where a move
// took such a copy (anyone's move), still there. Another client's edit in place keeps it the item's resource; a copy
// they put at a place of their own (an import beside the item) never is one. An item the user deleted (answered OK)
// has none: what the server still holds of it is another client's item, any copy of which the program may list.
std::set<std::string> own_resources(const std::vector<Item>& items, const Observed& seen) {
  std::set<std::string> of_items;
  for (const auto& item : items) {
    const bool deleted = !item.edits.empty() && item.edits.back().op == UserEdit::Op::remove && item.edits.back().acked;
    if (!item.uid.empty() && !deleted) of_items.insert(bare_uid(item.uid));
  }
  std::map<std::string, std::set<std::string>> own;  // place -> the items' UIDs a write of ours left there
  for (const auto& w : seen.history.value("writes", nlohmann::json::array())) {
    const std::string at = w.value("collection", "") + "/" + w.value("resource", ""), op = w.value("op", "");
    const bool ours = w.value("who", "") == "client";
    const auto uids = w["data"].is_string() ? uids_in(w["data"].get<std::string>()) : std::vector<std::string>{};
    std::set<std::string> kept;
    for (const auto& uid : uids)
      if (of_items.contains(uid) && (ours || (own.contains(at) && own[at].contains(uid)))) kept.insert(uid);
    if (op == "put") {
      own[at] = std::move(kept);
    } else if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
      own[w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>()] = std::move(kept);
      own.erase(at);
    } else {
      own.erase(at);
    }
  }
  std::set<std::string> out;
  for (const auto& [at, uids] : own)
    for (const auto& uid : uids) out.insert(at + " " + uid);
  return out;
}

const Item* item_of(const std::vector<Item>& items, const std::string& row_id) {
  for (const auto& item : items)
    if (names(item, row_id)) return &item;
  return nullptr;
}

std::string row_name(const Row& r) { return std::string(kind_name(r.kind)) + " row " + r.id + " (" + r.uid + ")"; }

// Whether the page was told of a failure of the row's item (its row or one the item had before).
bool told_of(const Observed& seen, const Item* item, const Row& r, int status = -1) {
  return std::any_of(seen.told.begin(), seen.told.end(), [&](const Telling& t) {
    return t.op != "pull" && (status < 0 || t.status == status) && (t.id == r.id || (item && names(*item, t.id)));
  });
}

// Every copy the server holds is listed, with the server's text when the row is clean; every row holding a change
// of the user's not on the server says why, and the page was told.
void listed_as_held(const std::vector<Item>& items, const Observed& seen, std::vector<std::string>& out) {
  const auto held = held_copies(seen);
  std::map<std::string, std::vector<const Row*>> rows_at;
  for (const auto& r : seen.rows)
    if (!r.url.empty()) rows_at[row_path(r)].push_back(&r);
  // A UID is one item per collection: of several resources another client gave it in one collection, the program
  // lists one.
  std::set<std::string> listed_uids;  // collection path + UID
  // Unless that other resource is the item's own: the row listing the item is then that resource's, never another
  // client's copy standing in for it.
  const auto own = own_resources(items, seen);
  // A row at a resource the server holds stands for its own UID only: of a resource holding several items, a row of
  // one lists that one, never the others beside it.
  for (const auto& [path, copy] : held)
    if (const auto there = rows_at.find(path); there != rows_at.end())
      for (const Row* r : there->second)
        if (!r->deleted && (copy.uid.empty() || bare_uid(r->uid) == copy.uid))
          listed_uids.insert(collection_of(path) + " " + copy.uid);
  for (const auto& [path, copy] : held) {
    const auto there = rows_at.find(path);
    // The row of this item there: of several items in one resource, the one of its UID (a text with none: any).
    const auto live = there == rows_at.end() ? nullptr : [&]() -> const Row* {
      for (const Row* r : there->second)
        if (!r->deleted && (copy.uid.empty() || bare_uid(r->uid) == copy.uid)) return r;
      return nullptr;
    }();
    // A delete of the user's that the server refused (told) still waits there: not listed, rightly.
    const bool delete_waits = there != rows_at.end() && std::any_of(there->second.begin(), there->second.end(),
                                                                    [](const Row* r) { return r->deleted && shows_why(r->push_status); });
    // A copy the program cannot read is listed only through a row it already had there (out of date).
    if (live == nullptr) {
      const bool listed_elsewhere = listed_uids.contains(collection_of(path) + " " + copy.uid);
      if (!delete_waits && listed_elsewhere && own.contains(location_of(path) + " " + copy.uid))
        out.push_back("the server holds " + path + " (\"" + copy.title + "\", " + copy.etag +
                      "), the item's own resource, which the program does not list: another copy of " + copy.uid +
                      " stands in for it");
      else if (!delete_waits && copy.readable && !listed_elsewhere)
        out.push_back("the server holds " + path + " (\"" + copy.title + "\", " + copy.etag +
                      "), which the program does not list");
      continue;
    }
    // Out of date says the program has not read the server's copy: once that copy reads, a pass reads it.
    if (live->out_of_date && copy.readable)
      out.push_back(row_name(*live) + ": listed out of date, though the server's copy " + path + " (\"" + copy.title +
                    "\", " + copy.etag + ") reads");
    if (!live->dirty && !live->out_of_date && copy.readable && live->etag == copy.etag && live->summary != copy.title)
      out.push_back(row_name(*live) + ": listed clean as \"" + live->summary + "\" under the server's ETag, the server's text is \"" +
                    copy.title + "\"");
    else if (!live->dirty && !live->out_of_date && copy.readable && live->etag == copy.etag && !copy.partstat.empty() &&
             live->partstat != copy.partstat)
      out.push_back(row_name(*live) + ": listed clean as answered " + (live->partstat.empty() ? "nothing" : live->partstat) +
                    " under the server's ETag, the server's copy holds PARTSTAT=" + copy.partstat);
  }
  for (const auto& r : seen.rows) {
    if (!r.dirty || r.deleted) continue;
    const Item* item = item_of(items, r.id);
    if (item == nullptr) {
      out.push_back(row_name(r) + ": holds a change (push_status " + (r.push_status.empty() ? "NULL" : r.push_status) +
                    ") of an item the user never changed");
      continue;
    }
    const bool users_text = std::any_of(item->edits.begin(), item->edits.end(), [&](const UserEdit& e) {
      return e.op != UserEdit::Op::remove && e.summary == r.summary;
    });
    if (!users_text)
      out.push_back(row_name(r) + ": holds \"" + r.summary + "\" as the user's change, which the user never made");
    const bool failed = r.push_status.starts_with("failed_") && r.push_status != "failed_transient";
    if (failed && !told_of(seen, item, r))
      out.push_back(row_name(r) + ": holds the user's change as " + r.push_status + ", and the page was never told");
  }
}

// The UIDs a PUT's text held.
std::vector<std::string> uids_sent(const DavRequest& r) {
  if (!r.uids.empty() || r.uid.empty()) return r.uids;
  return {bare_uid(r.uid)};
}

// The user's last change of the item after the edit `k`, if any.
bool changed_after(const Item& item, int k) { return k + 1 < static_cast<int>(item.edits.size()); }

// An edit refused for good stays listed with the user's text and its refusal until the user's next change, and is
// not sent again.
void refusals_held(const std::vector<Item>& items, const Observed& seen, std::vector<std::string>& out) {
  const ServerRecord record(seen);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (item.uid.empty()) continue;
    const std::string name = "item #" + std::to_string(i) + " (" + kind_name(item.kind) + " " + item.id + ")";
    for (std::size_t q = 0; q < seen.requests.size(); ++q) {
      const DavRequest& r = seen.requests[q];
      const auto uids = uids_sent(r);
      if (r.method != "PUT" || !refused_for_good(r.status) ||
          std::find(uids.begin(), uids.end(), bare_uid(item.uid)) == uids.end())
        continue;
      // A refusal the program never heard (killed before the answer reached it) is not known to it.
      const bool heard = std::none_of(seen.kills.begin(), seen.kills.end(),
                                      [&](double k) { return k >= r.started && k <= r.ended + kAnswerHeardSeconds; });
      // The edit whose text was refused was made before the request went out: a later change of the user's that
      // keeps the same title (a split keeps the series' own) is the user's next change, not the refused edit.
      int k = -1;
      for (int e = static_cast<int>(item.edits.size()) - 1; e >= 0 && k < 0; --e)
        if (item.edits[e].op != UserEdit::Op::remove && item.edits[e].op != UserEdit::Op::move &&
            item.edits[e].made_at <= r.started &&
            std::find(r.titles.begin(), r.titles.end(), item.edits[e].summary) != r.titles.end())
          k = e;
      // A command that answered the refusal itself (an answer to an invitation is written before it returns) told
      // the user so and holds nothing.
      if (!heard || k < 0 || changed_after(item, k) || !item.edits[k].acked) continue;
      // A send of the text again (after a server error its earlier send was carried out under) refused while the
      // server held that very text refused nothing: the edit is there, listed as any landed edit.
      if (record.held_own(item, k, r.ended)) continue;
      // An edit the server took, and the program heard it take, before the refused request went out is done: a later
      // write of its resource for another item (carrying the server's part of it, another client's since) refused
      // that item's change, not this one.
      if (record.answered_ok(item, k, r.started)) continue;
      const std::string edit = "\"" + item.edits[k].summary + "\" (refused " + std::to_string(r.status) + ")";
      for (std::size_t later = q + 1; later < seen.requests.size(); ++later) {
        const DavRequest& again = seen.requests[later];
        if (again.method == "PUT" && again.titles == r.titles && uids_sent(again) == uids) {
          out.push_back(name + ": " + edit + " was sent again with no change of the user's (" + again.path + ")");
          break;
        }
      }
      const Row* row = nullptr;
      for (const auto& candidate : seen.rows)
        if (names(item, candidate.id) && !candidate.deleted) row = &candidate;
      // An occurrence's edit is held in that occurrence's own row, beside the series' master.
      const Row* held = row;
      if (row != nullptr && item.edits[k].op == UserEdit::Op::exception)
        for (const auto& occurrence : seen.occurrence_rows)
          if (occurrence.uid == row->uid && row_path(occurrence) == row_path(*row) && !occurrence.deleted &&
              occurrence.summary == item.edits[k].summary)
            held = &occurrence;
      if (row == nullptr) {
        out.push_back(name + ": " + edit + " is no longer listed");
      } else if (!held->dirty || held->push_status != "failed_refused" || held->refused_status != r.status ||
                 held->summary != item.edits[k].summary) {
        out.push_back(name + ": " + edit + " is listed as \"" + held->summary + "\" (dirty " +
                      std::to_string(held->dirty) + ", push_status " +
                      (held->push_status.empty() ? "NULL" : held->push_status) + ", refused " +
                      std::to_string(held->refused_status) + "), not as the user's edit and its refusal");
      }
      if (!told_of(seen, &item, row ? *row : Row{}, r.status))
        out.push_back(name + ": " + edit + " was never told");
    }
  }
}

// While healing, with the faults off, no write goes out again and again.
void attempts_bounded(const Observed& seen, std::vector<std::string>& out) {
  if (!seen.healing) return;
  std::map<std::string, int> sent;
  for (const auto& r : seen.requests) {
    if (r.started < seen.healing->last_fault_at || (r.method != "PUT" && r.method != "DELETE" && r.method != "MOVE"))
      continue;
    std::string key = r.method + " " + r.path + " If-Match " + (r.if_match.empty() ? "-" : r.if_match);
    for (const auto& t : r.titles) key += " \"" + t + "\"";
    if (++sent[key] == kHealingResends + 1)
      out.push_back(key + " was sent more than " + std::to_string(kHealingResends) + " times while healing");
  }
}

}  // namespace

bool refused_for_good(int status) {
  return status >= 400 && status < 500 && status != 404 && status != 408 && status != 410 && status != 412 &&
         status != 425 && status != 429;
}

std::vector<std::string> check_convergence(const std::vector<Item>& items, const Observed& seen) {
  std::vector<std::string> out;
  listed_as_held(items, seen, out);
  refusals_held(items, seen, out);
  attempts_bounded(seen, out);
  if (seen.healing)
    for (const auto& lost : seen.healing->lost_and_back)
      out.push_back("listed, then gone from the rows, then listed again while healing: " + lost);
  return out;
}

}  // namespace brimlet::testing::push_faults
