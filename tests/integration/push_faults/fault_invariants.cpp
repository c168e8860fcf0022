#include "integration/push_faults/fault_invariants.h"

#include "integration/push_faults/fault_convergence.h"
#include "integration/push_faults/fault_tellings.h"
#include "platform/url/url.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace brimlet::testing::push_faults {

namespace {

struct Copy {
  std::string collection, resource, etag, data;
};

// The path a calendar resource or a card is served at.
std::string resource_path(const std::string& collection, const std::string& resource, bool books) {
  return (books ? "/dav/cards/user/" : "/dav/home/user/") + collection + "/" + resource;
}

// Every copy on the server by UID: calendars and books apart, since a card and an event never share a UID's fate.
// The copies `revived` names (brought_back) are left out: they are the server's doing, not the program's.
std::map<std::string, std::vector<Copy>> copies_by_uid(const nlohmann::json& collections, bool books,
                                                       const std::map<std::string, std::string>& revived,
                                                       const std::set<std::string>& items_of_others) {
  std::map<std::string, std::vector<Copy>> out;
  if (!collections.is_object()) return out;
  for (const auto& [name, collection] : collections.items()) {
    const nlohmann::json resources = books ? collection : collection.value("resources", nlohmann::json::object());
    for (const auto& [resource, entry] : resources.items()) {
      const auto back = revived.find(resource_path(name, resource, books));
      if (back != revived.end() && back->second == entry.value("etag", "")) continue;
      if (items_of_others.contains(resource_path(name, resource, books))) continue;
      const std::string data = entry.value("data", "");
      // A resource holding several events of their own UIDs is a copy of each.
      auto uids = uids_in(data);
      if (uids.empty()) uids.push_back("");
      for (const auto& uid : uids) out[uid].push_back({name, resource, entry.value("etag", ""), data});
    }
  }
  return out;
}

std::string marker_of(const std::string& text) { return line_value(text, "X-FAULT-OTHER"); }

// The first component of `uid` in a text of several items (the whole text when `uid` is empty or names none).
std::string part_of(const std::string& text, const std::string& uid) {
  if (uid.empty()) return text;
  for (const char* name : {"BEGIN:VEVENT", "BEGIN:VTODO"})
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
      const auto end = text.find("END:V", at + 1);
      const std::string component = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (bare_uid(line_value(component, "UID")) == uid) return component;
    }
  return text;
}

// The UID of the component that carries another client's mark (empty: no mark, or a text of one UID's components).
std::string marked_uid(const std::string& text) {
  const auto mark = text.find("X-FAULT-OTHER:");
  if (mark == std::string::npos || uids_in(text).size() < 2) return {};
  std::size_t begin = std::string::npos;
  for (const char* name : {"BEGIN:VEVENT", "BEGIN:VTODO"})
    if (const auto at = text.rfind(name, mark); at != std::string::npos && (begin == std::string::npos || at > begin))
      begin = at;
  return begin == std::string::npos ? std::string() : bare_uid(line_value(text.substr(begin, mark - begin), "UID"));
}

std::set<std::string> copies_elsewhere(const nlohmann::json& history);

// What other clients did to an item, from the server's record of writes.
struct OthersDid {
  std::set<std::string> moved_to;        // collections another client moved it to
  std::set<std::string> stored_in;       // collections another client stored a text of it in
  bool deleted_last = false;             // the last write of it was another client's delete
  double deleted_at = 0;                 // when
  bool stored_after_our_delete = false;  // another client stored it after a delete of ours
  bool edited = false;                   // another client wrote its text
  double stored_at = 0;                  // when another client last stored it
  std::string stored_part;               // its part of the text another client last stored
};

OthersDid others_did(const nlohmann::json& history, const Item& item, const std::set<std::string>& items_of_others) {
  OthersDid out;
  const std::string uid = bare_uid(item.uid);
  std::map<std::string, bool> holds_at;  // "collection/resource" -> whether its last text held the item
  std::set<std::string> undone_creates;  // places a create of ours put it back after another client's delete
  bool ours_deleted = false;
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    const std::string at = w.value("collection", "") + "/" + w.value("resource", "");
    const std::string resource = w.value("resource", "");
    if (items_of_others.contains(resource_path(w.value("collection", ""), resource, resource.ends_with(".vcf")))) continue;
    const std::string data = w["data"].is_string() ? w["data"].get<std::string>() : "";
    if (!data.empty()) holds_at[at] = holds_uid(data, uid);
    if (!holds_at[at]) continue;
    const bool other = w.value("who", "") == "other";
    const std::string op = w.value("op", "");
    // A create of ours after their delete that our own delete then took back (a move out of a shared resource whose
    // source another client had deleted, undone) leaves the item as their delete left it.
    const bool creates = op == "put" && w.contains("if_none_match") && w["if_none_match"].is_string() &&
                         w["if_none_match"].get<std::string>() == "*";
    if (!other && creates && out.deleted_last) {
      undone_creates.insert(at);
      continue;
    }
    if (!other && op == "delete" && undone_creates.erase(at) > 0) continue;
    if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
      holds_at[w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>()] = true;
      if (other) out.moved_to.insert(w["to"][0].get<std::string>());
    }
    if (op == "put" && other) {
      out.stored_in.insert(w.value("collection", ""));
      out.edited = true;
      out.stored_at = w.value("at", 0.0);
      out.stored_part = part_of(data, uid);
      if (ours_deleted) out.stored_after_our_delete = true;
    }
    if (op == "delete") ours_deleted = !other;
    out.deleted_last = op == "delete" && other;
    if (out.deleted_last) out.deleted_at = w.value("at", 0.0);
  }
  return out;
}

// The UIDs another client stored a second copy of: a text of theirs written where that UID was not (never, or no
// longer: a restore where the user had moved it from), while another place held it. The server holds such an item
// more than once, and so may the program.
std::set<std::string> copied_by_others(const nlohmann::json& history) {
  std::set<std::string> out;
  std::map<std::string, std::vector<std::string>> uids_at;  // place -> the UIDs its last text held
  std::map<std::string, std::set<std::string>> been;       // UID -> every place that ever held it
  const auto held_at = [&](const std::string& place, const std::string& uid) {
    const auto there = uids_at.find(place);
    return there != uids_at.end() && std::find(there->second.begin(), there->second.end(), uid) != there->second.end();
  };
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    const std::string at = w.value("collection", "") + "/" + w.value("resource", "");
    const std::string op = w.value("op", "");
    if (op == "put" && w["data"].is_string()) {
      const auto uids = uids_in(w["data"].get<std::string>());
      for (const auto& uid : uids) {
        const auto& places = been[uid];
        const bool elsewhere =
            std::any_of(places.begin(), places.end(), [&](const std::string& p) { return p != at && held_at(p, uid); });
        if (w.value("who", "") == "other" && !held_at(at, uid) && elsewhere) out.insert(uid);
      }
      uids_at[at] = uids;
      for (const auto& uid : uids) been[uid].insert(at);
    } else if (const auto there = uids_at.find(at); there != uids_at.end()) {
      const auto uids = there->second;
      uids_at.erase(there);
      if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
        const std::string to = w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>();
        uids_at[to] = uids;
        for (const auto& uid : uids) been[uid].insert(to);
      }
    }
  }
  return out;
}

// The paths of the copies another client stored in a collection other than the one holding the item then (an import
// of the same text into a second calendar): items of their own, which the program lists beside the item. Such a copy
// moved (into the item's own calendar too) is still theirs where it went. A copy a write of ours went to later is no
// longer one of them.
std::set<std::string> copies_elsewhere(const nlohmann::json& history) {
  std::set<std::string> out;
  std::map<std::string, std::vector<std::string>> uids_at;  // "collection/resource" -> the UIDs its last text held
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    const std::string collection = w.value("collection", ""), resource = w.value("resource", "");
    const std::string at = collection + "/" + resource, op = w.value("op", "");
    if (op == "put" && w["data"].is_string()) {
      const auto uids = uids_in(w["data"].get<std::string>());
      const bool elsewhere = std::any_of(uids_at.begin(), uids_at.end(), [&](const auto& held) {
        return held.first.substr(0, held.first.find('/')) != collection &&
               std::any_of(uids.begin(), uids.end(), [&](const std::string& uid) {
                 return std::find(held.second.begin(), held.second.end(), uid) != held.second.end();
               });
      });
      if (w.value("who", "") == "other" && resource.find("-copy.") != std::string::npos && elsewhere)
        out.insert(resource_path(collection, resource, resource.ends_with(".vcf")));
      // A copy our write went to is the item the program took it for: another client's copy of the same text and
      // ETag, the first one deleted, is what a move of theirs looks like, and an edit may follow it there unlisted.
      else if (w.value("who", "") == "client")
        out.erase(resource_path(collection, resource, resource.ends_with(".vcf")));
      uids_at[at] = uids;
    } else if (const auto there = uids_at.find(at); there != uids_at.end()) {
      const auto uids = there->second;
      uids_at.erase(there);
      if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
        const std::string to_collection = w["to"][0].get<std::string>(), to_resource = w["to"][1].get<std::string>();
        uids_at[to_collection + "/" + to_resource] = uids;
        const bool books = resource.ends_with(".vcf");
        if (out.contains(resource_path(collection, resource, books)))
          out.insert(resource_path(to_collection, to_resource, books));
      }
    }
  }
  return out;
}

// The places ("collection/resource") where another client last stored `uid` into a calendar that held no copy of
// it while another calendar did: a restore where the user's edit had followed the item away, an import. Each is an
// item of theirs in that calendar, which a delete of the user's copy elsewhere leaves. A later write of ours there
// makes it the item again.
std::set<std::string> stored_where_it_was_not(const nlohmann::json& history, const std::string& uid) {
  std::set<std::string> out;
  std::map<std::string, bool> holds_at;  // "collection/resource" -> whether its last text held `uid`
  const auto collection_holds = [&](const std::string& collection, bool same) {
    return std::any_of(holds_at.begin(), holds_at.end(), [&](const auto& place) {
      return place.second && (place.first.substr(0, place.first.find('/')) == collection) == same;
    });
  };
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    const std::string collection = w.value("collection", "");
    const std::string at = collection + "/" + w.value("resource", ""), op = w.value("op", "");
    const bool other = w.value("who", "") == "other";
    if (op == "put" && w["data"].is_string()) {
      const bool holds = holds_uid(w["data"].get<std::string>(), uid);
      if (other && holds && !collection_holds(collection, true) && collection_holds(collection, false))
        out.insert(at);
      else if (!other || !holds)
        out.erase(at);
      holds_at[at] = holds;
      continue;
    }
    const bool held = holds_at[at];
    holds_at[at] = false;
    out.erase(at);
    if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
      const std::string to = w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>();
      holds_at[to] = held;
      out.erase(to);
    }
  }
  return out;
}

// When another client made the last change of `uid`'s part of the text at `place` ("collection/resource"), -1 when
// the last change was ours or the part was only ever stored as it first came: their edit of another item of a shared
// resource that also changed this one's part (a line of theirs dropped there) is a change of theirs as much as an
// edit of it, though our later writes of other items carry that part on unchanged.
double part_last_changed_by_others(const nlohmann::json& history, const std::string& place, const std::string& uid) {
  std::map<std::string, std::pair<std::string, double>> part_at;  // place -> its part of `uid`, their change's time
  const auto without_stamps = [](const std::string& part) {
    std::string out;
    for (std::size_t at = 0; at < part.size();) {
      const auto end = part.find('\n', at);
      const std::string line = part.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
      if (!line.starts_with("DTSTAMP")) out += line;
      at = end == std::string::npos ? part.size() : end + 1;
    }
    return out;
  };
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    const std::string at = w.value("collection", "") + "/" + w.value("resource", ""), op = w.value("op", "");
    if (op == "put" && w["data"].is_string()) {
      const std::string data = w["data"].get<std::string>();
      if (!holds_uid(data, uid)) {
        part_at.erase(at);
        continue;
      }
      const std::string part = without_stamps(part_of(data, uid));
      const auto before = part_at.find(at);
      double theirs = -1;
      if (before != part_at.end())
        theirs = before->second.first == part ? before->second.second
                                              : (w.value("who", "") == "other" ? w.value("at", 0.0) : -1);
      part_at[at] = {part, theirs};
    } else if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
      if (auto moved = part_at.extract(at))
        part_at[w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>()] = std::move(moved.mapped());
    } else {
      part_at.erase(at);
    }
  }
  const auto found = part_at.find(place);
  return found == part_at.end() ? -1 : found->second.second;
}

// Whether another client stored the item's text after a text of ours titled `title` had landed (an undo of the
// user's edit on another device, a restore of an older text): the server's copy is theirs to have written. Only
// texts of ours landed from `since` on, and writes up to `until`, count.
bool written_over_after_landing(const nlohmann::json& history, const std::string& uid, const std::string& title,
                                ItemKind kind, double since = 0,
                                double until = std::numeric_limits<double>::infinity()) {
  double landed = -1;
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    if (w.value("at", 0.0) > until) break;
    if (w.value("op", "") != "put" || !w["data"].is_string() || !holds_uid(w["data"].get<std::string>(), uid)) continue;
    const auto titles = titles_of(w["data"].get<std::string>(), kind);
    if (w.value("who", "") == "client" && w.value("at", 0.0) >= since &&
        std::find(titles.begin(), titles.end(), title) != titles.end())
      landed = w.value("at", 0.0);
    else if (w.value("who", "") == "other" && landed >= 0 && w.value("at", 0.0) > landed)
      return true;
  }
  return false;
}

// Whether the server's last word on an occurrence's edit titled `title` is another client's text without it, stored
// over a text that held the edit (an undo on another device), with no text holding it since. A write of ours made
// over their copy then rightly carries the series as they left it; one that dropped the edit before they wrote is
// no undo of theirs. Judged at the resource the server holds the item in, by name, which a move keeps and a copy
// elsewhere does not.
bool occurrence_undone_by_others(const nlohmann::json& history, const std::string& uid, const std::string& title,
                                 ItemKind kind, const std::string& at_resource) {
  std::map<std::string, bool> held, undone;  // resource -> whether its text holds the edit, whether they undid it
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    if (w.value("op", "") != "put" || !w["data"].is_string() || !holds_uid(w["data"].get<std::string>(), uid)) continue;
    const std::string resource = w.value("resource", "");
    const auto titles = titles_of(w["data"].get<std::string>(), kind);
    const bool holds = std::find(titles.begin(), titles.end(), title) != titles.end();
    if (holds) undone[resource] = false;
    else if (held[resource] && w.value("who", "") == "other") undone[resource] = true;
    held[resource] = holds;
  }
  return undone[at_resource];
}

// Whether a text of ours holding the UID with `title` landed between `since` and `until`.
bool landed_between(const nlohmann::json& history, const std::string& uid, const std::string& title, ItemKind kind,
                    double since, double until) {
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    const double at = w.value("at", 0.0);
    if (at < since || at > until || w.value("who", "") != "client" || w.value("op", "") != "put" ||
        !w["data"].is_string() || !holds_uid(w["data"].get<std::string>(), uid))
      continue;
    const auto titles = titles_of(w["data"].get<std::string>(), kind);
    if (std::find(titles.begin(), titles.end(), title) != titles.end()) return true;
  }
  return false;
}

// The title another client's last text of the item gave it; empty when no other client wrote one.
std::string last_title_of_others(const nlohmann::json& history, const std::string& uid, ItemKind kind) {
  std::string title;
  for (const auto& w : history.value("writes", nlohmann::json::array()))
    if (w.value("op", "") == "put" && w.value("who", "") == "other" && w["data"].is_string() &&
        holds_uid(w["data"].get<std::string>(), uid))
      title = title_for(w["data"].get<std::string>(), uid, kind);
  return title;
}

// Where the last text of ours holding the item went ("collection/resource"), followed through the moves of that
// resource since; empty when no write of ours held it.
std::string last_written_by_us(const nlohmann::json& history, const std::string& uid) {
  std::string at;
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    const std::string here = w.value("collection", "") + "/" + w.value("resource", ""), op = w.value("op", "");
    if (op == "put" && w.value("who", "") == "client" && w["data"].is_string() &&
        holds_uid(w["data"].get<std::string>(), uid))
      at = here;
    else if (op == "move" && here == at && w["to"].is_array() && w["to"].size() == 2)
      at = w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>();
  }
  return at;
}

// When another client last stored a text of the item (0: never), on the clock of the tellings.
double last_stored_by_others(const nlohmann::json& history, const std::string& uid) {
  double at = 0;
  for (const auto& w : history.value("writes", nlohmann::json::array()))
    if (w.value("op", "") == "put" && w.value("who", "") == "other" && w["data"].is_string() &&
        holds_uid(w["data"].get<std::string>(), uid))
      at = w.value("at", 0.0);
  return at;
}

// Whether another client wrote a copy with the same title and mark as `copy` (which a text of ours may carry on
// when it was made from that copy).
bool winner_titled(const nlohmann::json& history, const Copy& copy, ItemKind kind) {
  const std::string marker = marker_of(copy.data);
  if (marker.empty()) return false;
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    if (w.value("who", "") != "other" || !w["data"].is_string()) continue;
    const std::string data = w["data"].get<std::string>();
    if (marker_of(data) == marker && title_of(data, kind) == title_of(copy.data, kind)) return true;
  }
  return false;
}

// Whether another client's move last put a different copy of the item (one the server brought back, say) over the
// place that held the text titled `title`, after that text landed: an acknowledged edit lost so is theirs to lose, as
// one they delete after it landed is. A move over a place where that text never landed excuses nothing.
bool replaced_by_anothers_move(const nlohmann::json& history, const std::string& uid, const std::string& title,
                               ItemKind kind) {
  std::map<std::string, std::string> title_at;  // place -> the title of the item's text there
  bool replaced = false;
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    const std::string at = w.value("collection", "") + "/" + w.value("resource", "");
    const std::string data = w["data"].is_string() ? w["data"].get<std::string>() : "";
    const std::string op = w.value("op", "");
    if (op == "put") {
      if (!holds_uid(data, uid)) {
        title_at.erase(at);
        continue;
      }
      title_at[at] = title_for(data, uid, kind);
      if (title_at[at] == title) replaced = false;
    } else if (op == "delete") {
      title_at.erase(at);
    } else if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
      const std::string to = w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>();
      const auto from = title_at.find(at);
      if (from == title_at.end()) {
        title_at.erase(to);
        continue;
      }
      const std::string moved = from->second;
      title_at.erase(from);
      const auto over = title_at.find(to);
      if (w.value("who", "") == "other" && over != title_at.end() && over->second == title && moved != title)
        replaced = true;
      title_at[to] = moved;
    }
  }
  return replaced;
}

// The user's last acknowledged answer of the item, by its index in the edits; -1 when none.
int last_answer(const Item& item) {
  for (int k = static_cast<int>(item.edits.size()) - 1; k >= 0; --k)
    if (item.edits[k].op == UserEdit::Op::answer && item.edits[k].acked) return k;
  return -1;
}

// Whether another client stored the item with another answer than `partstat` after a text of ours holding that
// answer had landed.
bool answer_put_back(const nlohmann::json& history, const std::string& uid, const std::string& partstat) {
  bool landed = false;
  for (const auto& w : history.value("writes", nlohmann::json::array())) {
    if (w.value("op", "") != "put" || !w["data"].is_string() || !holds_uid(w["data"].get<std::string>(), uid)) continue;
    const std::string held = partstat_of(w["data"].get<std::string>());
    if (w.value("who", "") == "client" && held == partstat) landed = true;
    else if (w.value("who", "") == "other" && landed && held != partstat) return true;
  }
  return false;
}

std::string fixed(double seconds) {
  const long tenths = static_cast<long>(seconds * 10 + 0.5);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace

std::string line_value(const std::string& text, const std::string& name) {
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
    // A parameter between the name and the value: "FN;CHARSET=UTF-8:..."
    if (line.starts_with(name + ";")) {
      const auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 1);
    }
    at = end + 1;
  }
  return {};
}

std::string path_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// Another client's delete and restore of a resource's text between two listings of the program, on a server whose
// collection version hashes the text written last: the restore brings back the very version the program stored, so
// that no client can tell that state from the one it listed, and a row listing the text the server holds keeps the
// ETag of before. True when the calendar's version is the one the program stored, the resource was removed and put
// back with the text the row's ETag was written with, and it holds that text now.
bool restored_unseen_under_version(const Observed& seen, const std::string& path, const Row& row) {
  const std::string prefix = "/dav/home/user/";
  if (!path.starts_with(prefix) || !seen.calendars.is_object()) return false;
  const auto slash = path.find('/', prefix.size());
  if (slash == std::string::npos) return false;
  const std::string name = path.substr(prefix.size(), slash - prefix.size());
  const std::string resource = path.substr(slash + 1);
  if (!seen.calendars.contains(name)) return false;
  const nlohmann::json& calendar = seen.calendars[name];
  const auto stored = seen.stored_versions.find(path.substr(0, slash + 1));
  if (stored == seen.stored_versions.end() || stored->second.empty() ||
      stored->second != calendar.value("ctag", ""))
    return false;
  const nlohmann::json resources = calendar.value("resources", nlohmann::json::object());
  if (!resources.contains(resource)) return false;
  const std::string now = resources[resource].value("data", "");
  std::string written;  // the text the row's ETag was written with
  bool removed = false, restored = false;
  for (const auto& w : seen.history.value("writes", nlohmann::json::array())) {
    const bool here = w.value("collection", "") == name && w.value("resource", "") == resource;
    if (!here) continue;
    const std::string op = w.value("op", "");
    if (op == "put" && w.value("etag", "") == row.etag) {
      written = w.value("data", "");
      removed = restored = false;
    } else if (!written.empty() && op == "delete") {
      removed = true;
    } else if (removed && op == "put") {
      restored = w.value("data", "") == written;
    }
  }
  return restored && now == written;
}

bool names(const Item& item, const std::string& id) {
  return !id.empty() && (id == item.id || std::find(item.old_ids.begin(), item.old_ids.end(), id) != item.old_ids.end());
}

// Rows that tell why they are not clean: refused, a conflict, out of date, a removed collection.
bool shows_why(const std::string& push_status) {
  return !push_status.empty() && push_status != "pending" && push_status != "ok" && push_status != "failed_transient";
}

std::vector<std::string> titles_of(const std::string& text, ItemKind kind) {
  std::vector<std::string> out;
  const std::string name = kind == ItemKind::card ? "FN" : "SUMMARY";
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (!line_value(line, name).empty()) out.push_back(line_value(line, name));
    at = end + 1;
  }
  return out;
}

std::string title_of(const std::string& text, ItemKind kind) {
  if (kind == ItemKind::card) return line_value(text, "FN");
  // The component without a RECURRENCE-ID: a series' master, whatever order its occurrences are written in.
  for (const char* kind_name : {"VEVENT", "VTODO"}) {
    const std::string begin = std::string("BEGIN:") + kind_name, end_line = std::string("END:") + kind_name;
    for (auto at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
      const auto end = text.find(end_line, at);
      const std::string component = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (component.find("RECURRENCE-ID") == std::string::npos) return line_value(component, "SUMMARY");
    }
  }
  return line_value(text, "SUMMARY");
}

std::string bare_uid(std::string uid) {
  if (uid.size() > 9 && std::equal(uid.begin(), uid.begin() + 9, "urn:uuid:",
                                   [](char a, char b) { return std::tolower(a) == b; }))
    uid = uid.substr(9);
  return uid;
}

bool row_settled(const Row& row) { return !row.dirty || shows_why(row.push_status) || row.out_of_date; }

// Whether every component a text opens is closed by its own name: another client's unreadable copy is not.
bool closes(const std::string& text) {
  std::vector<std::string> open;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("BEGIN:")) open.push_back(line.substr(6));
    if (line.starts_with("END:")) {
      if (open.empty() || open.back() != line.substr(4)) return false;
      open.pop_back();
    }
    at = end + 1;
  }
  return open.empty();
}


std::string uid_of(const std::string& text) { return bare_uid(line_value(text, "UID")); }

std::vector<std::string> uids_in(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.starts_with("UID:") || line.starts_with("UID;")) {
      const std::string uid = bare_uid(line_value(line, "UID"));
      if (!uid.empty() && std::find(out.begin(), out.end(), uid) == out.end()) out.push_back(uid);
    }
    at = end + 1;
  }
  return out;
}

bool holds_uid(const std::string& text, const std::string& uid) {
  const auto all = uids_in(text);
  return std::find(all.begin(), all.end(), bare_uid(uid)) != all.end();
}

std::string title_for(const std::string& text, const std::string& uid, ItemKind kind) {
  if (kind == ItemKind::card) return title_of(text, kind);
  for (const char* component_name : {"VEVENT", "VTODO"}) {
    const std::string begin = std::string("BEGIN:") + component_name, end_line = std::string("END:") + component_name;
    for (auto at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1)) {
      const auto end = text.find(end_line, at);
      const std::string component = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (component.find("RECURRENCE-ID") == std::string::npos && bare_uid(line_value(component, "UID")) == bare_uid(uid))
        return line_value(component, "SUMMARY");
    }
  }
  return title_of(text, kind);
}

std::string partstat_of(const std::string& folded) {
  // Long lines are folded: a CRLF (or LF) and a space continue the line.
  std::string text;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if (folded[i] == '\r' && i + 2 < folded.size() && folded[i + 1] == '\n' && (folded[i + 2] == ' ' || folded[i + 2] == '\t')) {
      i += 2;
      continue;
    }
    if (folded[i] == '\n' && i + 1 < folded.size() && (folded[i + 1] == ' ' || folded[i + 1] == '\t')) {
      ++i;
      continue;
    }
    text += folded[i];
  }
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.starts_with("ATTENDEE")) {
      const auto colon = line.find(':');
      const auto param = line.find(";PARTSTAT=");
      if (param == std::string::npos || param > colon) return "NEEDS-ACTION";
      const auto from = param + 10;
      return line.substr(from, line.find_first_of(";:", from) - from);
    }
    at = end + 1;
  }
  return {};
}

namespace {

// Where a write of the server's record landed.
std::string path_written(const nlohmann::json& w, const Observed& seen) {
  const std::string collection = w.value("collection", "");
  return resource_path(collection, w.value("resource", ""), seen.books.is_object() && seen.books.contains(collection));
}

// When the item left the place a text of `data` went to: the user's first delete or move of `item` answered after
// the edit whose text `data` carries (every edit when none carries it), or the server's record of a delete or move
// of ours carried out after that edit was answered (a move whose answer was cut lands all the same); none when
// neither was.
std::optional<double> gone_after_text(const Item& item, const std::string& data, const std::vector<double>& left_at) {
  const auto titles = titles_of(data, item.kind);
  int made_by = -1;
  for (int k = 0; k < static_cast<int>(item.edits.size()); ++k) {
    const UserEdit& e = item.edits[k];
    if (e.op != UserEdit::Op::remove && e.op != UserEdit::Op::move &&
        std::find(titles.begin(), titles.end(), e.summary) != titles.end())
      made_by = k;
  }
  std::optional<double> gone;
  const auto earliest = [&](double at) { gone = gone ? std::min(*gone, at) : at; };
  for (int k = made_by + 1; k < static_cast<int>(item.edits.size()); ++k) {
    const UserEdit& e = item.edits[k];
    if (e.acked && (e.op == UserEdit::Op::remove || e.op == UserEdit::Op::move)) earliest(e.answered_at);
  }
  const double made_at = made_by >= 0 ? item.edits[made_by].answered_at : 0;
  for (const double at : left_at)
    if (at > made_at) earliest(at);
  return gone;
}

// The writes by which the server brought a copy back on its own, by their place in `writes` (its record): each a
// request it carried out after its sender's connection had ended (held while the program was killed), later than the
// item left that place (gone_after_text: an edit sent to where a move had taken the item is that edit landing, not a
// copy brought back). Such a copy is the server's doing, to be listed like any copy another client writes.
std::set<std::size_t> writes_bringing_back(const std::vector<Item>& items, const nlohmann::json& writes,
                                           const Observed& seen) {
  std::map<std::string, const Item*> by_uid;
  for (const auto& item : items)
    if (!item.uid.empty()) by_uid.try_emplace(bare_uid(item.uid), &item);
  // When the server carried out each delete or move of ours, by UID.
  std::map<std::string, std::vector<double>> left_at;
  std::map<std::string, std::vector<std::string>> uids_at;  // path -> the UIDs last put there
  for (const auto& w : writes) {
    const std::string data = w["data"].is_string() ? w["data"].get<std::string>() : "";
    const std::string path = path_written(w, seen), op = w.value("op", "");
    if (op == "put") uids_at[path] = uids_in(data);
    if (w.value("who", "") != "client" || (op != "move" && op != "delete")) continue;
    const auto known = uids_at.find(path);
    const auto uids = op == "move" ? uids_in(data) : known == uids_at.end() ? std::vector<std::string>{} : known->second;
    for (const auto& uid : uids) left_at[uid].push_back(w.value("at", 0.0));
  }
  std::set<std::size_t> out;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    if (w.value("who", "") != "client" || w.value("op", "") != "put" || !w.value("sender_gone", false)) continue;
    const std::string data = w["data"].is_string() ? w["data"].get<std::string>() : "";
    for (const auto& uid : uids_in(data)) {
      const auto item = by_uid.find(uid);
      if (item == by_uid.end()) continue;
      const auto gone = gone_after_text(*item->second, data, left_at[uid]);
      if (gone && w.value("at", 0.0) > *gone) out.insert(i);
    }
  }
  return out;
}

// Whether the user moved an item of `w`'s text into the calendar `w` wrote to after the server carried it out: the
// move finds its own text already there and lands on it, so that copy is where the item went, no longer the server's.
bool moved_there_after(const std::vector<Item>& items, const nlohmann::json& w) {
  const std::string data = w["data"].is_string() ? w["data"].get<std::string>() : "";
  const auto uids = uids_in(data);
  return std::any_of(items.begin(), items.end(), [&](const Item& item) {
    if (item.uid.empty() || std::find(uids.begin(), uids.end(), bare_uid(item.uid)) == uids.end()) return false;
    return std::any_of(item.edits.begin(), item.edits.end(), [&](const UserEdit& e) {
      return e.op == UserEdit::Op::move && e.acked && e.collection == w.value("collection", "") &&
             e.made_at > w.value("at", 0.0);
    });
  });
}

// The copies brought back that the server still holds where it wrote them, by path with their ETags.
std::map<std::string, std::string> brought_back(const std::vector<Item>& items, const Observed& seen) {
  const auto writes = seen.history.value("writes", nlohmann::json::array());
  const auto bringing = writes_bringing_back(items, writes, seen);
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const auto& w = writes[i];
    // Another client's edit of such a copy, or its delete and restore there, is still not the program's doing; any
    // other write there ends it.
    if (const auto at = out.find(path_written(w, seen)); at != out.end()) {
      const std::string op = w.value("op", "");
      if (w.value("who", "") == "other" && (op == "put" || op == "delete"))
        at->second = op == "put" ? w.value("etag", "") : "";
      else
        out.erase(at);
    }
    if (bringing.contains(i) && !moved_there_after(items, w)) out[path_written(w, seen)] = w.value("etag", "");
  }
  return out;
}

// The ETag each copy brought back was written under, wherever it went since (a move keeps it).
std::set<std::string> brought_back_etags(const std::vector<Item>& items, const Observed& seen) {
  const auto writes = seen.history.value("writes", nlohmann::json::array());
  std::set<std::string> out;
  for (const std::size_t i : writes_bringing_back(items, writes, seen)) out.insert(writes[i].value("etag", ""));
  return out;
}

}  // namespace

BroughtBack brought_back_copies(const std::vector<Item>& items, const Observed& seen) {
  std::map<std::string, std::string> held;  // decoded path -> ETag, of every copy on the server the program can read
  for (const auto* collections : {&seen.calendars, &seen.books}) {
    if (!collections->is_object()) continue;
    const bool books = collections == &seen.books;
    for (const auto& [name, c] : collections->items()) {
      const nlohmann::json resources = books ? c : c.value("resources", nlohmann::json::object());
      for (const auto& [resource, entry] : resources.items())
        if (closes(entry.value("data", ""))) held[resource_path(name, resource, books)] = entry.value("etag", "");
    }
  }
  BroughtBack out;
  for (const auto& [path, etag] : brought_back(items, seen)) {
    // One another client has since rewritten unreadable is listed out of date, if at all: never clean.
    const auto there = held.find(path);
    if (there == held.end() || there->second != etag) continue;
    ++out.held;
    out.listed += std::any_of(seen.rows.begin(), seen.rows.end(), [&](const Row& r) {
      return !r.deleted && !r.dirty && r.etag == etag && platform::url::percent_decode(path_of(r.url)) == path;
    });
  }
  return out;
}

namespace {

// Whether a write of ours of the series `uid` landed between `from` and `until`: a cut that landed frees the new
// series waiting on it, which a later cut's loss then leaves alone.
bool series_written_between(const Observed& seen, const std::string& uid, double from, double until) {
  for (const auto& w : seen.history.value("writes", nlohmann::json::array())) {
    const double at = w.value("at", 0.0);
    if (w.value("who", "") == "client" && w.value("op", "") == "put" && at >= from && at <= until &&
        w["data"].is_string() && holds_uid(w["data"].get<std::string>(), uid))
      return true;
  }
  return false;
}

// When the split that made `item` (a new series, not changed since the telling) was told lost for good: a conflict, a refusal
// for good, or the series gone from its address and found nowhere else, of the split's own write of the series it
// ended. Negative when it was not. A later edit the program refused (the new series gone with the split) changed
// nothing. A later split's write of the series carries this one's cut too while no write of it landed in between:
// told lost, it names the later split, and this one's new series goes with it, the server never having held it.
double split_told_lost_at(const std::vector<Item>& items, const Item& item, const ServerRecord& record,
                          const Observed& seen, bool& by_a_later_write) {
  by_a_later_write = false;
  if (item.split_from < 0 || item.split_from >= static_cast<int>(items.size()) || item.edits.empty()) return -1;
  // An edit of the new series the user made once told is judged as any edit is: the telling came before it.
  const auto edited_since = [&](double told_at) {
    return std::any_of(item.edits.begin() + 1, item.edits.end(),
                       [&](const UserEdit& e) { return e.acked && (e.made_at <= 0 || e.made_at >= told_at); });
  };
  const Item& series = items[item.split_from];
  const auto lost = [](int status) { return status == 412 || status == 404 || status == 410 || refused_for_good(status); };
  const double split_at = item.split_edit >= 0 && item.split_edit < static_cast<int>(series.edits.size())
                              ? series.edits[item.split_edit].made_at
                              : 0;
  double later = -1;
  for (const auto& t : seen.told) {
    if (!lost(t.status) || t.op == "pull" || !names(series, t.id)) continue;
    if (edited_since(t.at)) continue;
    const int named = record.named_edit(series, t.op, t.status, t.at);
    if (named == item.split_edit) return t.at;
    if (later < 0 && named > item.split_edit && !series_written_between(seen, bare_uid(series.uid), split_at, t.at))
      later = t.at;
  }
  by_a_later_write = later >= 0;
  return later;
}

// The UID of the series a text holds under the title `title` (the component that is no occurrence); empty when none.
std::string uid_titled(const std::string& text, const std::string& title) {
  for (auto at = text.find("BEGIN:VEVENT"); at != std::string::npos; at = text.find("BEGIN:VEVENT", at + 1)) {
    const auto end = text.find("END:VEVENT", at);
    const std::string component = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (component.find("RECURRENCE-ID") == std::string::npos && line_value(component, "SUMMARY") == title)
      return bare_uid(line_value(component, "UID"));
  }
  return "";
}

// A split's new series whose row the program dropped before the run read it (the cut lost first) has no UID the run
// knows: learned from whatever carries its own title, unique in the run (a text written or held, a listed row). Left
// unknown when nothing does: the server never held it and the program never listed it.
std::vector<Item> with_split_uids_learned(const std::vector<Item>& items, const Observed& seen) {
  std::vector<Item> out = items;
  for (auto& item : out) {
    if (item.split_from < 0 || !item.uid.empty() || item.edits.empty()) continue;
    const std::string& title = item.edits.front().summary;
    for (const auto& w : seen.history.value("writes", nlohmann::json::array()))
      if (item.uid.empty() && w.contains("data") && w["data"].is_string())
        item.uid = uid_titled(w["data"].get<std::string>(), title);
    if (seen.calendars.is_object())
      for (const auto& [name, c] : seen.calendars.items()) {
        const nlohmann::json resources = c.value("resources", nlohmann::json::object());
        for (const auto& [resource, entry] : resources.items())
          if (item.uid.empty()) item.uid = uid_titled(entry.value("data", ""), title);
      }
    for (const auto& r : seen.rows)
      if (item.uid.empty() && !r.deleted && r.summary == title) item.uid = r.uid;
  }
  return out;
}

}  // namespace

std::vector<std::string> check_invariants(const std::vector<Item>& made, const Observed& seen) {
  std::vector<std::string> out;
  const std::vector<Item> items = with_split_uids_learned(made, seen);
  const ServerRecord record(seen);
  const auto revived = brought_back(items, seen);
  const auto late_etags = brought_back_etags(items, seen);
  const auto items_of_others = copies_elsewhere(seen.history);
  const auto calendar_copies = copies_by_uid(seen.calendars, false, revived, items_of_others);
  const auto card_copies = copies_by_uid(seen.books, true, revived, items_of_others);
  std::set<std::string> other_etags;
  for (const auto& w : seen.history.value("writes", nlohmann::json::array()))
    if (w.value("who", "") == "other") other_etags.insert(w.value("etag", ""));

  // Nothing twice, on the server or in the store, but what another client copied.
  const auto copied = copied_by_others(seen.history);
  for (const auto* copies : {&calendar_copies, &card_copies})
    for (const auto& [uid, list] : *copies)
      if (list.size() > 1 && !copied.contains(uid)) {
        std::string where;
        for (const auto& c : list) where += " " + c.collection + "/" + c.resource;
        out.push_back("UID " + uid + " is on the server " + std::to_string(list.size()) + " times:" + where);
      }
  std::map<std::pair<int, std::string>, int> local;
  for (const auto& r : seen.rows)
    if (!r.deleted && !revived.contains(platform::url::percent_decode(path_of(r.url))))
      ++local[{r.kind == ItemKind::card ? 1 : 0, bare_uid(r.uid)}];
  for (const auto& [key, n] : local)
    if (n > 1 && !copied.contains(key.second))
      out.push_back("UID " + key.second + " is stored " + std::to_string(n) + " times");

  // An edit refused because its item was gone holds no version the server has: once the server holds a copy of the
  // item it can read again (restored where it was, or put elsewhere), the row gives way to it.
  for (const auto& r : seen.rows) {
    const bool refused_as_gone = r.push_status == "failed_refused" && (r.refused_status == 404 || r.refused_status == 410);
    if (r.deleted || !r.dirty || r.out_of_date || !refused_as_gone) continue;
    const auto& copies = r.kind == ItemKind::card ? card_copies : calendar_copies;
    const auto found = copies.find(bare_uid(r.uid));
    if (found == copies.end()) continue;
    std::string where;
    for (const auto& c : found->second)
      if (closes(c.data)) where += " " + c.collection + "/" + c.resource;
    if (!where.empty())
      out.push_back("UID " + bare_uid(r.uid) + " is held as refused (" + std::to_string(r.refused_status) +
                    ", gone) while the server holds it:" + where);
  }

  // Every acknowledged edit is on the server, or another client's copy won and the page was told.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    const std::string name = "item #" + std::to_string(i) + " (" + kind_name(item.kind) + " " + item.id + ")";
    // A split is one action: told lost, it leaves its new series neither on the server nor listed (every later
    // occurrence would be listed twice, beside the series that won).
    bool by_a_later_write = false;
    if (const double lost_at = split_told_lost_at(items, item, record, seen, by_a_later_write); lost_at >= 0) {
      const auto copies = calendar_copies.find(bare_uid(item.uid));
      const bool held = copies != calendar_copies.end() && !copies->second.empty();
      const bool listed = std::any_of(seen.rows.begin(), seen.rows.end(), [&](const Row& r) {
        return !r.deleted && bare_uid(r.uid) == bare_uid(item.uid);
      });
      // Told through a later split only, the telling excuses the new series' absence alone: one still held or
      // listed is judged as any item is.
      if (!by_a_later_write || !(held || listed)) {
        if (held || listed)
          out.push_back(name + ": the split that made it was told lost at " + fixed(lost_at) + " s, but it is still " +
                        (held && listed ? "on the server and listed" : held ? "on the server" : "listed"));
        continue;
      }
    }
    int last = -1;
    for (int k = 0; k < static_cast<int>(item.edits.size()); ++k)
      if (item.edits[k].acked && item.edits[k].op != UserEdit::Op::exception) last = k;
    // A new series nothing carries was never on the server nor listed, and its split was not told lost.
    if (last >= 0 && item.uid.empty() && item.split_from >= 0) {
      out.push_back(name + ": \"" + item.edits[last].summary + "\" answered OK, but the server has no copy");
      continue;
    }
    if (last < 0 || item.uid.empty()) continue;
    // A conflict or a refusal told excuses the loss of the edit it names, or of an edit made before that one: never
    // of a later one (the user edited again after being told). A move after it changes no text: it carries the copy
    // that won, so the edit judged is the last one before the moves; an occurrence's edit is judged by itself below.
    // A split keeps the title the series had (an update repeating an earlier edit's title, titles being unique per
    // edit): it sets none of its own, so the edit judged is the one before it too; an answer sets none either.
    const auto keeps_the_title = [&](int k) {
      const UserEdit& e = item.edits[k];
      return e.op == UserEdit::Op::update && std::any_of(item.edits.begin(), item.edits.begin() + k, [&](const UserEdit& before) {
               return before.op != UserEdit::Op::remove && before.op != UserEdit::Op::move && before.summary == e.summary;
             });
    };
    int judged = last;
    while (judged > 0 && (item.edits[judged].op == UserEdit::Op::move || item.edits[judged].op == UserEdit::Op::exception ||
                          item.edits[judged].op == UserEdit::Op::answer || keeps_the_title(judged)))
      --judged;
    // Only a telling the page received excuses the loss: a row's state says nothing to the user by itself (one
    // given up as a conflict is shown clean). A row out of date that still holds the edit has lost nothing.
    bool named = false;
    for (const auto& t : seen.told)
      if (t.status != 0 && t.op != "pull" && names(item, t.id) && record.named_edit(item, t.op, t.status, t.at) >= judged)
        named = true;
    for (const auto& r : seen.rows)
      if (r.id == item.id && r.out_of_date && r.dirty && r.summary == item.edits[judged].summary) named = true;
    // A refusal for good told for the edit (or a later one) leaves the server's copy as it was: the user was told,
    // and the row keeps the edit and its refusal (check_convergence holds it there).
    bool refused_told = false;
    for (const auto& t : seen.told)
      if (refused_for_good(t.status) && t.op != "pull" && names(item, t.id) &&
          record.named_edit(item, t.op, t.status, t.at) >= judged)
        refused_told = true;
    const auto& copies = item.kind == ItemKind::card ? card_copies : calendar_copies;
    const auto found = copies.find(bare_uid(item.uid));
    const Copy* copy = found == copies.end() || found->second.empty() ? nullptr : &found->second.front();
    const UserEdit& acked = item.edits[last];
    // Another client moved the item away and left a copy where it was: the program lists each, once per calendar,
    // and the user's edit of the one listed where the edit was made is judged on the copy it went to.
    if (copy != nullptr && found->second.size() > 1 && !acked.collection.empty()) {
      const std::string ours_at = last_written_by_us(seen.history, bare_uid(item.uid));
      for (const auto& c : found->second)
        if (c.collection == acked.collection && c.collection + "/" + c.resource == ours_at) copy = &c;
    }
    const bool theirs = copy != nullptr && other_etags.contains(copy->etag);
    const OthersDid others = others_did(seen.history, item, items_of_others);
    if (acked.op == UserEdit::Op::remove) {
      // Another client's copy stored after the delete (a restore, an undo) is theirs to keep: the program lists it.
      const bool stored_after = others.stored_after_our_delete ||
                                (acked.answered_at > 0 && others.stored_at > acked.answered_at);
      // Among several copies, one of another client's is enough for the delete to give way (and say so).
      const bool any_theirs = copy != nullptr && std::any_of(found->second.begin(), found->second.end(),
                                                             [&](const Copy& c) { return other_etags.contains(c.etag); });
      // A delete that found the item gone from where its rows stood is done: the copies another client's move left
      // elsewhere are an item of its own, which the program lists there (once per calendar: a UID is one row of it),
      // or cannot list while it cannot read that copy.
      const auto listed_there = [&](const Copy& c) {
        return !closes(c.data) || std::any_of(seen.rows.begin(), seen.rows.end(), [&](const Row& r) {
                 return !r.deleted && bare_uid(r.uid) == bare_uid(item.uid) &&
                        r.url.find("/" + c.collection + "/") != std::string::npos;
               });
      };
      const bool listed_where_moved = copy != nullptr && std::all_of(found->second.begin(), found->second.end(), [&](const Copy& c) {
        return others.moved_to.contains(c.collection) && listed_there(c);
      });
      // Another client's copy put into a calendar the item had left (their restore of it where the user's edit had
      // followed it away) is theirs too, whenever it was stored: the delete took the user's copy elsewhere.
      const auto theirs_where_it_was_not = stored_where_it_was_not(seen.history, bare_uid(item.uid));
      const bool listed_where_restored = copy != nullptr && std::all_of(found->second.begin(), found->second.end(), [&](const Copy& c) {
        return theirs_where_it_was_not.contains(c.collection + "/" + c.resource) && listed_there(c);
      });
      // A write of ours of another item of a shared resource carries this one's part as another client left it:
      // theirs too.
      // So is a change of theirs to its part made since the user's edit before the delete (a line of theirs dropped
      // by their edit of another item there).
      const double before_delete = last > 0 ? std::max(item.edits[last - 1].made_at, item.edits[last - 1].answered_at) : 0;
      const bool their_part = copy != nullptr && (!marker_of(part_of(copy->data, bare_uid(item.uid))).empty() ||
                                                  part_last_changed_by_others(seen.history, copy->collection + "/" +
                                                                              copy->resource, bare_uid(item.uid)) >
                                                      before_delete);
      // Their restore after the delete, carried as they stored it by a later write of ours of another item there.
      const bool restore_carried = copy != nullptr && stored_after && !others.stored_part.empty() &&
                                   part_of(copy->data, bare_uid(item.uid)) == others.stored_part;
      if (copy != nullptr && !((any_theirs || their_part) && named) && !((theirs || restore_carried) && stored_after) &&
          !listed_where_moved && !listed_where_restored)
        out.push_back(name + ": deleted (answered OK) but still on the server as " + copy->collection + "/" +
                      copy->resource + " \"" + title_for(copy->data, item.uid, item.kind) + "\"" +
                      (theirs ? ", another client's copy, with no conflict told" : ""));
      continue;
    }
    if (copy == nullptr) {
      // Another client deleted it: after the edit was answered, or before it, the edit giving way and told. An item
      // whose creates were refused for good, and the user told, never had a copy there.
      const bool deleted_after = others.deleted_last && acked.answered_at > 0 && acked.answered_at < others.deleted_at;
      const auto& writes = seen.history.value("writes", nlohmann::json::array());
      const bool never_held = std::none_of(writes.begin(), writes.end(), [&](const nlohmann::json& w) {
        return w.value("op", "") == "put" && w["data"].is_string() && holds_uid(w["data"].get<std::string>(), bare_uid(item.uid));
      });
      if (!(named && others.deleted_last) && !deleted_after && !(refused_told && never_held))
        out.push_back(name + ": \"" + acked.summary + "\" answered OK, but the server has no copy");
      continue;
    }
    // An edit the user made after the acknowledged one may have landed without its answer: any of them will do.
    const std::string title = title_for(copy->data, item.uid, item.kind);
    bool ours = false;
    for (int k = last; k < static_cast<int>(item.edits.size()); ++k) ours = ours || item.edits[k].summary == title;
    if (!ours) {
      // A later edit of one occurrence made over the copy that won keeps that copy's title and its writer's mark;
      // a copy that won unmarked (another client's restore of an older text) is known by the conflict told over it.
      bool over_won = false;
      for (const auto& t : seen.told) {
        if (t.status != 412 || t.op == "pull" || !names(item, t.id) || record.named_edit(item, t.op, t.status, t.at) < judged)
          continue;
        const auto met = record.copy_at(item, t.at);
        over_won = over_won || (met && met->content_by == "other" &&
                                std::find(met->titles.begin(), met->titles.end(), title) != met->titles.end());
      }
      // Their copy, or after a conflict told a write of ours of another item of the resource (or of one occurrence)
      // that carried this one as they left it: another client may have changed the copy that won again after the
      // telling. A failure of another kind (gone, 404) told once their copy was back excuses no write over it.
      const bool as_they_left = theirs || last_title_of_others(seen.history, bare_uid(item.uid), item.kind) == title;
      bool conflict_told = false;
      for (const auto& t : seen.told)
        if (t.status == 412 && names(item, t.id) && record.named_edit(item, t.op, t.status, t.at) >= judged)
          conflict_told = true;
      const bool over_theirs = theirs || (as_they_left && conflict_told) || over_won ||
                               winner_titled(seen.history, *copy, item.kind);
      const bool replaced = replaced_by_anothers_move(seen.history, bare_uid(item.uid), item.edits[judged].summary,
                                                      item.kind);
      // Undone by another client after it landed.
      const bool undone =
          as_they_left && written_over_after_landing(seen.history, bare_uid(item.uid), acked.summary, item.kind);
      // Told gone, then brought back by another client (a restore of an older text): the edit stood on no copy the
      // server held, and the row gives way to theirs, which a write of ours of another item carries as they left it.
      bool gone_then_brought_back = false;
      for (const auto& t : seen.told)
        if ((t.status == 404 || t.status == 410) && t.op != "pull" && names(item, t.id) &&
            record.named_edit(item, t.op, t.status, t.at) >= judged &&
            last_stored_by_others(seen.history, bare_uid(item.uid)) > t.at)
          gone_then_brought_back = true;
      if (!(over_theirs && named) && !refused_told && !replaced && !undone && !(gone_then_brought_back && as_they_left))
        out.push_back(name + ": \"" + acked.summary + "\" answered OK, but the server holds \"" + title + "\" (" +
                      copy->etag + (theirs ? ", another client's copy, with no conflict told)" : ", a write of ours)"));
      continue;
    }
    // The user's last acknowledged answer is the one the copy holds, or a later one (it may have landed without its
    // answer), or the page was told of a conflict that names it, or another client put another answer back after
    // it landed (an undo on another device).
    if (const int answered = last_answer(item); answered >= 0 && closes(copy->data)) {
      const std::string held = partstat_of(copy->data);
      bool kept = false;
      for (int k = answered; k < static_cast<int>(item.edits.size()); ++k)
        kept = kept || (item.edits[k].op == UserEdit::Op::answer && item.edits[k].partstat == held);
      bool told = false;
      for (const auto& t : seen.told)
        told = told || (t.status != 0 && t.op != "pull" && names(item, t.id) &&
                        record.named_edit(item, t.op, t.status, t.at) >= answered);
      if (!kept && !told && !answer_put_back(seen.history, bare_uid(item.uid), item.edits[answered].partstat))
        out.push_back(name + ": the answer " + item.edits[answered].partstat + " was answered OK, but the server's copy holds " +
                      (held.empty() ? std::string("no answer") : "PARTSTAT=" + held) +
                      (theirs ? " (another client's copy, with no conflict told)" : " (a write of ours)"));
    }
    // Where it may be: where the acknowledged edit left it, or where a move answered as failed (which may have
    // landed all the same) or a later edit took it.
    std::set<std::string> where{acked.collection};
    where.insert(others.moved_to.begin(), others.moved_to.end());
    // A copy of theirs elsewhere our edit followed, the first one deleted (what their move looks like).
    where.insert(others.stored_in.begin(), others.stored_in.end());
    for (int k = 0; k < static_cast<int>(item.edits.size()); ++k)
      if (k > last || (item.edits[k].op == UserEdit::Op::move && !item.edits[k].acked))
        where.insert(item.edits[k].collection);
    if (!acked.collection.empty() && !where.contains(copy->collection) && !named)
      out.push_back(name + ": answered OK in " + acked.collection + ", but the server holds it in " + copy->collection);
    // Each occurrence's acknowledged edit is in the series' text, or a later one of that occurrence, or the page
    // was told of a conflict that names it.
    const auto titles = titles_of(copy->data, item.kind);
    std::map<int, int> last_of_occurrence;
    for (int k = 0; k < static_cast<int>(item.edits.size()); ++k)
      if (item.edits[k].op == UserEdit::Op::exception && item.edits[k].acked) last_of_occurrence[item.edits[k].occurrence] = k;
    for (const auto& [occurrence, ke] : last_of_occurrence) {
      bool kept = false;
      for (int k = ke; k < static_cast<int>(item.edits.size()); ++k)
        if (item.edits[k].op == UserEdit::Op::exception && item.edits[k].occurrence == occurrence)
          kept = kept || std::find(titles.begin(), titles.end(), item.edits[k].summary) != titles.end();
      bool told = false;
      for (const auto& t : seen.told)
        if (t.status != 0 && t.op != "pull" && names(item, t.id) && record.named_edit(item, t.op, t.status, t.at) >= ke)
          told = true;
      const bool undone = occurrence_undone_by_others(seen.history, bare_uid(item.uid), item.edits[ke].summary,
                                                      item.kind, copy->resource);
      if (!kept && !told && !(theirs && others.edited) && !undone)
        out.push_back(name + ": occurrence " + std::to_string(occurrence) + "'s edit \"" + item.edits[ke].summary +
                      "\" answered OK, but the server's series does not hold it");
    }
  }

  // No failure or conflict is told for an edit whose own text the server held then: a conflict or a refusal
  // never, another failure (a command answered as failed among them) not once a success answered the edit.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (item.uid.empty()) continue;
    const std::string name = "item #" + std::to_string(i) + " (" + kind_name(item.kind) + " " + item.id + ")";
    const auto edit_name = [&](int k) {
      const UserEdit& e = item.edits[k];
      return e.op == UserEdit::Op::remove ? std::string("its delete")
             : e.op == UserEdit::Op::move ? "its move to " + e.collection
                                          : "\"" + e.summary + "\"";
    };
    for (const auto& t : seen.told) {
      if (t.op == "pull" || !names(item, t.id)) continue;
      // A 412 told (a conflict, or an out-of-date copy) is another client's copy: never our own text. A copy the
      // server brought back is its doing, as another client's, wherever another client moved it since. Judged by the
      // copy the refused write met when it was answered: the run may hear of the refusal only after the user's next
      // edit has landed. With copies of the item in several places, the one at the refused write's address.
      double met_at = t.at;
      std::optional<std::string> met_where;
      const DavRequest* refused = nullptr;
      bool read_again = false;
      for (const auto& q : seen.requests) {
        if (q.status != 412 || q.ended > t.at || (q.method != "PUT" && q.method != "DELETE")) continue;
        if (record.copy_at(item, q.ended, location_of(q.path))) {
          met_at = q.ended;
          met_where = location_of(q.path);
          refused = &q;
        }
      }
      // A 412 whose copy could not be read decided nothing: the row was held out of date, and what is told after is
      // judged on the copy read once it read again (which another client may have changed meanwhile): by itself, or
      // by a pull's report of its calendar. An answer cut off before its end was never read, whatever its status.
      if (refused) {
        const std::string calendar = refused->path.substr(0, refused->path.rfind('/') + 1);
        const auto whole = [](const DavRequest& q) { return !q.cut && q.status >= 200 && q.status < 300; };
        const DavRequest* first_read = nullptr;
        const DavRequest* last_read = nullptr;
        for (const auto& q : seen.requests) {
          if (q.started < refused->ended || q.started > t.at) continue;
          if (q.method == "REPORT" && q.path == calendar && first_read && whole(q)) last_read = &q;
          if (q.method != "GET" || q.path != refused->path) continue;
          if (!first_read) first_read = &q;
          if (whole(q)) last_read = &q;
        }
        const bool unread = first_read && first_read->status != 404 && !whole(*first_read);
        if (unread && last_read) met_at = last_read->started;
        read_again = unread && last_read;
      }
      const auto met_copy = [&] { return met_where ? record.copy_at(item, met_at, *met_where) : record.copy_at(item, met_at); };
      // A delete that cannot tell which of several copies is the item gives way to them all, ours among them.
      const bool among_copies = t.op == "delete" && record.copies_at(item, met_at) > 1;
      if (const auto copy = t.status == 412 && !among_copies ? met_copy() : std::nullopt;
          copy && copy->content_by == "client" && !late_etags.contains(copy->etag)) {
        out.push_back(name + ": a conflict (" + t.op + ") told at " + fixed(t.at) + " s while the server held a text of ours (\"" +
                      (copy->titles.empty() ? std::string() : copy->titles.front()) + "\")");
        continue;
      }
      // Another client's change made on the user's latest text keeps that text's title: read again, it holds every
      // edit of the user's, and a conflict told over it tells of none lost.
      if (read_again && t.status == 412 && t.op == "update") {
        int latest = -1;
        for (int k = 0; k < static_cast<int>(item.edits.size()); ++k)
          if (item.edits[k].made_at <= t.at) latest = k;
        const bool a_text = latest >= 0 && (item.edits[latest].op == UserEdit::Op::update ||
                                            item.edits[latest].op == UserEdit::Op::create);
        const auto copy = met_copy();
        // A split keeps the series' title, so the title alone does not show their copy holds it: only a text of
        // ours that landed after the edit was made, and that they wrote over, does.
        if (a_text && copy && copy->content_by == "other" &&
            std::find(copy->titles.begin(), copy->titles.end(), item.edits[latest].summary) != copy->titles.end() &&
            written_over_after_landing(seen.history, bare_uid(item.uid), item.edits[latest].summary, item.kind,
                                       item.edits[latest].made_at, met_at)) {
          out.push_back(name + ": a conflict (update) told at " + fixed(t.at) +
                        " s over another client's change of a text of ours (\"" + item.edits[latest].summary + "\")");
          continue;
        }
      }
      // The run hears a telling a little after the program told it: the server's state and the answers heard count
      // as they stood from the earliest moment it may have been told, not from a success landed meanwhile.
      const double told_from = t.at - kToldLagSeconds;
      const int k = record.named_edit(item, t.op, t.status, t.at);
      if (k < 0 || !record.held_own(item, k, told_from) || !record.held_own(item, k, t.at)) continue;
      // A split keeps the series' title: the server holds the split only once a text of ours with it landed after
      // the split was made, not the earlier text whose title it kept.
      const UserEdit& named_edit = item.edits[k];
      const bool keeps_title = named_edit.op == UserEdit::Op::update &&
                               std::any_of(item.edits.begin(), item.edits.begin() + k, [&](const UserEdit& before) {
                                 return before.op != UserEdit::Op::remove && before.summary == named_edit.summary;
                               });
      if (keeps_title && named_edit.made_at > 0 &&
          !landed_between(seen.history, bare_uid(item.uid), named_edit.summary, item.kind, named_edit.made_at, t.at))
        continue;
      if (t.status != 0 || record.answered_ok(item, k, told_from))
        out.push_back(name + ": " + (t.status == 412 ? "a conflict" : "a failure") + " (" + t.op + ", status " +
                      std::to_string(t.status) + ") told at " + fixed(t.at) + " s for " + edit_name(k) +
                      ", which the server held then");
    }
    for (int k = 0; k < static_cast<int>(item.edits.size()); ++k) {
      const UserEdit& e = item.edits[k];
      if (e.acked || e.answered_at <= 0 || !record.held_own(item, k, e.answered_at)) continue;
      // A split keeps the title the series had: a text the server held with it is that earlier edit's, not the split's.
      const auto same_title = [&](const UserEdit& before) { return before.op != UserEdit::Op::remove && before.summary == e.summary; };
      if (e.op == UserEdit::Op::update && std::any_of(item.edits.begin(), item.edits.begin() + k, same_title)) continue;
      // An answer the same as an earlier one writes the text that one wrote, and so does an answer repeating the
      // PARTSTAT an edit after an earlier answer already carried with this title: which of them the server answered,
      // no record can tell.
      std::string partstat_then;
      bool same_text = false;
      for (int j = 0; j < k && e.op == UserEdit::Op::answer; ++j) {
        const UserEdit& before = item.edits[j];
        if (before.op == UserEdit::Op::answer) partstat_then = before.partstat;
        const bool a_text = before.op != UserEdit::Op::move && before.op != UserEdit::Op::remove;
        same_text = same_text || (a_text && !partstat_then.empty() && partstat_then == e.partstat && before.summary == e.summary);
      }
      if (same_text) continue;
      if (record.answered_ok(item, k, e.answered_at))
        out.push_back(name + ": " + edit_name(k) + " answered as failed at " + fixed(e.answered_at) +
                      " s, after the server had answered it with a success and while it held it");
    }
  }

  // A 412 over a copy the program cannot read lists the row out of date and holds its edit: it never gives the edit
  // up as a conflict the server won. A row given up so, whose every 412 told met such a copy (when it was read and
  // when it was told), took that copy for a conflict; a delete's 412 does give way over it, and is left out.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    if (item.uid.empty()) continue;
    int unreadable = 0, other = 0;
    for (const auto& t : seen.told) {
      if (t.status != 412 || t.op == "pull" || !names(item, t.id)) continue;
      const auto copy = record.copy_at(item, t.at);
      const DavRequest* read = nullptr;
      for (const auto& q : seen.requests)
        if (copy && q.method == "GET" && q.started <= t.at && location_of(q.path) == copy->location) read = &q;
      const auto read_copy = read ? record.copy_at(item, read->started) : std::nullopt;
      const bool over_unreadable = t.op != "delete" && copy && !copy->readable && read_copy && !read_copy->readable;
      ++(over_unreadable ? unreadable : other);
    }
    if (unreadable == 0 || other > 0) continue;
    for (const auto& r : seen.rows)
      if (names(item, r.id) && !r.deleted && !r.dirty && r.push_status == "failed_conflict")
        out.push_back("item #" + std::to_string(i) + " (" + kind_name(item.kind) + " " + item.id +
                      "): given way as a conflict the server won, though each 412 told for it met a copy that "
                      "cannot be read");
  }

  // Healing ends in bounded time: every row clean or told why not soon after the last fault, or after the last
  // answer the server held, whichever is later.
  if (seen.healing) {
    const Healing& h = *seen.healing;
    const double from = std::max(h.last_fault_at, h.held_until);
    if (h.settled_at < 0 || h.settled_at - from > kHealingBoundSeconds) {
      std::string rows;
      for (const auto& r : h.unsettled) rows += " " + r;
      out.push_back("the healing did not end within " + fixed(kHealingBoundSeconds) + " s of the last fault (" +
                    (h.settled_at < 0 ? std::string("never settled") : "settled after " + fixed(h.settled_at - from) + " s") +
                    "); neither clean nor told then:" + (rows.empty() ? std::string(" -") : rows));
    }
  }

  // No other client's edit is written over by a text not made from it (nor deleted unread).
  std::map<std::string, nlohmann::json> last_write;  // "collection/resource" -> the write that put it there
  std::map<std::string, nlohmann::json> last_own;    // "collection/resource" -> the last text of ours written there
  const std::set<std::string> served = [&] {
    std::set<std::string> s;
    for (const auto& e : seen.history.value("served", nlohmann::json::array())) s.insert(e.get<std::string>());
    return s;
  }();
  for (const auto& w : seen.history.value("writes", nlohmann::json::array())) {
    const std::string at = w.value("collection", "") + "/" + w.value("resource", "");
    const std::string op = w.value("op", "");
    const auto before = last_write.find(at);
    if (w.value("who", "") == "client" && before != last_write.end() && before->second.value("who", "") == "other") {
      const nlohmann::json& theirs = before->second;
      const std::string marker = marker_of(theirs.value("data", ""));
      const std::string what = "another client's edit " + marker + " of " + at + " (" + theirs.value("etag", "") + ")";
      // Of a resource holding several items, the one their edit was of may have left it (moved out or deleted by
      // us): the text without it writes nothing over their edit, unless it was never read.
      const std::string edited_uid = marked_uid(theirs.value("data", ""));
      const bool left = op == "put" && !edited_uid.empty() && !holds_uid(w.value("data", ""), edited_uid);
      if (left && !served.contains(theirs.value("etag", "")))
        out.push_back(what + " left the resource with a write of ours without ever being read (write " +
                      std::to_string(w.value("seq", 0)) + ")");
      else if (op == "put" && !left && marker_of(w.value("data", "")) != marker)
        out.push_back(what + " was written over by a text not made from it (write " +
                      std::to_string(w.value("seq", 0)) + ", \"" + title_of(w.value("data", ""), ItemKind::event) +
                      title_of(w.value("data", ""), ItemKind::card) + "\")");
      // Made from it, but with a value of theirs the edit is not about put back to ours (an edit built from the
      // rows of an older copy, sent under the ETag of theirs).
      else if (op == "put" && !left)
        for (const char* field : {"CLASS", "NOTE"}) {
          const std::string had = line_value(part_of(theirs.value("data", ""), edited_uid), field);
          const std::string sent = line_value(part_of(w.value("data", ""), edited_uid), field);
          if (!had.empty() && had != sent)
            out.push_back(what + ": its " + field + ":" + had + " was replaced by " +
                          (sent.empty() ? std::string("none") : field + (":" + sent)) + " (write " +
                          std::to_string(w.value("seq", 0)) + ")");
        }
      // Their undo that put back the very text our last write left there, under the ETag that write was answered
      // with: a delete under that ETag removes a text of ours the program holds, nothing of theirs.
      const auto own = last_own.find(at);
      const bool ours_put_back = own != last_own.end() && own->second.value("data", "") == theirs.value("data", "") &&
                                 own->second.value("etag", "") == theirs.value("etag", "") &&
                                 w.contains("if_match") && w["if_match"].is_string() &&
                                 w["if_match"].get<std::string>() == theirs.value("etag", "");
      if (op == "delete" && !served.contains(theirs.value("etag", "")) && !ours_put_back)
        out.push_back(what + " was deleted without ever being read");
    }
    if (op == "delete") {
      last_write.erase(at);
      last_own.erase(at);
    } else if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
      nlohmann::json moved = before != last_write.end() ? before->second : w;
      last_write.erase(at);
      const std::string to = w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>();
      last_write[to] = moved;
      last_own.erase(to);
      if (auto own = last_own.extract(at)) last_own[to] = std::move(own.mapped());
    } else {
      last_write[at] = w;
      if (w.value("who", "") == "client") last_own[at] = w;
    }
  }

  // An item the program has sent under an ETag has a server copy: it is never sent as a create again. A delete of
  // ours the server carried out (2xx, or 404: nothing there) leaves the address empty, and a create may go there
  // again (a move out of a shared resource taken back, then tried anew).
  std::set<std::string> known;
  for (const auto& r : seen.requests) {
    if (r.method != "PUT" && r.method != "DELETE") continue;
    const bool emptied = r.method == "DELETE" && ((r.status >= 200 && r.status < 300) || r.status == 404);
    if (emptied) {
      known.erase(r.path);
      continue;
    }
    if (!r.if_match.empty()) known.insert(r.path);
    if (r.method == "PUT" && r.if_none_match == "*" && known.contains(r.path))
      out.push_back("a create (If-None-Match *) was sent to " + r.path + ", which the program had written under an ETag");
  }

  // Every row is clean with the server's ETag, or shows why not.
  std::map<std::string, std::string> etag_at;  // decoded path -> ETag
  std::set<std::string> unreadable_at;         // decoded paths of copies the program cannot read
  if (seen.calendars.is_object())
    for (const auto& [name, c] : seen.calendars.items()) {
      const nlohmann::json resources = c.value("resources", nlohmann::json::object());
      for (const auto& [resource, entry] : resources.items()) {
        etag_at["/dav/home/user/" + name + "/" + resource] = entry.value("etag", "");
        if (!closes(entry.value("data", ""))) unreadable_at.insert("/dav/home/user/" + name + "/" + resource);
      }
    }
  if (seen.books.is_object())
    for (const auto& [name, b] : seen.books.items())
      for (const auto& [card, entry] : b.items()) {
        etag_at["/dav/cards/user/" + name + "/" + card] = entry.value("etag", "");
        if (!closes(entry.value("data", ""))) unreadable_at.insert("/dav/cards/user/" + name + "/" + card);
      }
  // A copy the server brought back after the user's delete or move is listed, clean, as another client's would be.
  const BroughtBack back = brought_back_copies(items, seen);
  if (back.listed < back.held)
    out.push_back(std::to_string(back.held - back.listed) + " of the " + std::to_string(back.held) +
                  " copies the server brought back (carrying out requests after their sender was gone) not listed clean");
  for (const auto& r : seen.rows) {
    const std::string name = std::string(kind_name(r.kind)) + " row " + r.id + " (" + r.uid + ")";
    if (r.dirty && !shows_why(r.push_status) && !r.out_of_date) {
      out.push_back(name + (r.deleted ? ": a deletion" : ": an edit") + " still unsent after healing (push_status " +
                    (r.push_status.empty() ? "NULL" : r.push_status) + ")");
      continue;
    }
    const std::string path = platform::url::percent_decode(path_of(r.url));
    // A copy that cannot be read is never taken for a conflict or for ours: the stored one is out of date.
    if (!r.deleted && !r.out_of_date && unreadable_at.contains(path)) {
      out.push_back(name + ": the server's copy at " + path + " cannot be read, but the row is not marked out of date (push_status " +
                    (r.push_status.empty() ? "NULL" : r.push_status) + ")");
      continue;
    }
    if (r.dirty || r.deleted || r.out_of_date) continue;
    const auto held = etag_at.find(path);
    if (held == etag_at.end())
      out.push_back(name + ": listed clean at " + r.url + ", which the server does not hold");
    else if (held->second != r.etag && !restored_unseen_under_version(seen, path, r))
      out.push_back(name + ": listed clean with ETag " + r.etag + ", the server's is " + held->second);
  }
  return out;
}

}  // namespace brimlet::testing::push_faults
