#include "integration/push_faults/fault_invariants.h"

#include "platform/url/url.h"

#include <algorithm>

namespace brimlet::testing::push_faults {

namespace {

struct Copy {
  std::string collection, resource, etag, data;
};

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

std::string bare_uid(std::string uid) {
  if (uid.size() > 9 && std::equal(uid.begin(), uid.begin() + 9, "urn:uuid:",
                                   [](char a, char b) { return std::tolower(a) == b; }))
    uid = uid.substr(9);
  return uid;
}

// The path a calendar resource or a card is served at.
std::string resource_path(const std::string& collection, const std::string& resource, bool books) {
  return (books ? "/dav/cards/user/" : "/dav/home/user/") + collection + "/" + resource;
}

// Every copy on the server by UID: calendars and books apart, since a card and an event never share a UID's fate.
// The copies `revived` names (brought_back) are left out: they are the server's doing, not the program's.
std::map<std::string, std::vector<Copy>> copies_by_uid(const nlohmann::json& collections, bool books,
                                                       const std::map<std::string, std::string>& revived) {
  std::map<std::string, std::vector<Copy>> out;
  if (!collections.is_object()) return out;
  for (const auto& [name, collection] : collections.items()) {
    const nlohmann::json resources = books ? collection : collection.value("resources", nlohmann::json::object());
    for (const auto& [resource, entry] : resources.items()) {
      const std::string data = entry.value("data", "");
      const auto back = revived.find(resource_path(name, resource, books));
      if (back != revived.end() && back->second == entry.value("etag", "")) continue;
      out[bare_uid(line_value(data, "UID"))].push_back({name, resource, entry.value("etag", ""), data});
    }
  }
  return out;
}

std::string marker_of(const std::string& text) { return line_value(text, "X-FAULT-OTHER"); }

std::string path_of(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto slash = url.find('/', scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

// Where a write of the server's record landed.
std::string path_written(const nlohmann::json& w, const Observed& seen) {
  const std::string collection = w.value("collection", "");
  return resource_path(collection, w.value("resource", ""), seen.books.is_object() && seen.books.contains(collection));
}

// The copies the server brought back on its own, by path with their ETags: each written by a request it carried out
// after its sender's connection had ended (held while the program was killed), later than the user's delete or move
// of that item was answered. Such a copy is the server's doing, to be listed like any copy another client writes.
std::map<std::string, std::string> brought_back(const std::vector<Item>& items, const Observed& seen) {
  std::map<std::string, double> gone_at;  // UID -> when the user's first delete or move of it was answered
  for (const auto& item : items)
    for (const auto& e : item.edits)
      if (e.acked && !item.uid.empty() && (e.op == UserEdit::Op::remove || e.op == UserEdit::Op::move)) {
        const auto [at, first] = gone_at.try_emplace(bare_uid(item.uid), e.answered_at);
        if (!first) at->second = std::min(at->second, e.answered_at);
      }
  std::map<std::string, std::string> out;
  for (const auto& w : seen.history.value("writes", nlohmann::json::array())) {
    if (w.value("who", "") != "client" || w.value("op", "") != "put" || !w.value("sender_gone", false)) continue;
    const std::string uid = bare_uid(line_value(w["data"].is_string() ? w["data"].get<std::string>() : "", "UID"));
    const auto gone = gone_at.find(uid);
    if (gone == gone_at.end() || w.value("at", 0.0) <= gone->second) continue;
    out[path_written(w, seen)] = w.value("etag", "");
  }
  return out;
}

// Rows that tell why they are not clean: refused, a conflict, out of date, a removed collection.
bool shows_why(const std::string& push_status) {
  return !push_status.empty() && push_status != "pending" && push_status != "ok" && push_status != "failed_transient";
}

}  // namespace

std::string title_of(const std::string& text, ItemKind kind) {
  return line_value(text, kind == ItemKind::card ? "FN" : "SUMMARY");
}

BroughtBack brought_back_copies(const std::vector<Item>& items, const Observed& seen) {
  std::map<std::string, std::string> held;  // decoded path -> ETag, of every copy on the server
  for (const auto* collections : {&seen.calendars, &seen.books}) {
    if (!collections->is_object()) continue;
    const bool books = collections == &seen.books;
    for (const auto& [name, c] : collections->items()) {
      const nlohmann::json resources = books ? c : c.value("resources", nlohmann::json::object());
      for (const auto& [resource, entry] : resources.items())
        held[resource_path(name, resource, books)] = entry.value("etag", "");
    }
  }
  BroughtBack out;
  for (const auto& [path, etag] : brought_back(items, seen)) {
    const auto there = held.find(path);
    if (there == held.end() || there->second != etag) continue;
    ++out.held;
    out.listed += std::any_of(seen.rows.begin(), seen.rows.end(), [&](const Row& r) {
      return !r.deleted && !r.dirty && r.etag == etag && platform::url::percent_decode(path_of(r.url)) == path;
    });
  }
  return out;
}

std::vector<std::string> check_invariants(const std::vector<Item>& items, const Observed& seen) {
  std::vector<std::string> out;
  const auto revived = brought_back(items, seen);
  const auto calendar_copies = copies_by_uid(seen.calendars, false, revived);
  const auto card_copies = copies_by_uid(seen.books, true, revived);
  std::set<std::string> other_etags;
  for (const auto& w : seen.history.value("writes", nlohmann::json::array()))
    if (w.value("who", "") == "other") other_etags.insert(w.value("etag", ""));

  // Nothing twice, on the server or in the store.
  for (const auto* copies : {&calendar_copies, &card_copies})
    for (const auto& [uid, list] : *copies)
      if (list.size() > 1) {
        std::string where;
        for (const auto& c : list) where += " " + c.collection + "/" + c.resource;
        out.push_back("UID " + uid + " is on the server " + std::to_string(list.size()) + " times:" + where);
      }
  std::map<std::pair<int, std::string>, int> local;
  for (const auto& r : seen.rows)
    if (!r.deleted && !revived.contains(platform::url::percent_decode(path_of(r.url))))
      ++local[{r.kind == ItemKind::card ? 1 : 0, bare_uid(r.uid)}];
  for (const auto& [key, n] : local)
    if (n > 1) out.push_back("UID " + key.second + " is stored " + std::to_string(n) + " times");

  // Every acknowledged edit is on the server, or another client's copy won and the page was told.
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    const std::string name = "item #" + std::to_string(i) + " (" + kind_name(item.kind) + " " + item.id + ")";
    int last = -1;
    for (int k = 0; k < static_cast<int>(item.edits.size()); ++k)
      if (item.edits[k].acked) last = k;
    if (last < 0 || item.uid.empty()) continue;
    bool named = seen.conflict_named.contains(item.id);
    for (const auto& r : seen.rows)
      if (r.id == item.id && (r.push_status == "failed_conflict" || r.out_of_date)) named = true;
    const auto& copies = item.kind == ItemKind::card ? card_copies : calendar_copies;
    const auto found = copies.find(bare_uid(item.uid));
    const Copy* copy = found == copies.end() || found->second.empty() ? nullptr : &found->second.front();
    const bool theirs = copy != nullptr && other_etags.contains(copy->etag);
    const UserEdit& acked = item.edits[last];
    if (acked.op == UserEdit::Op::remove) {
      if (copy != nullptr && !(theirs && named))
        out.push_back(name + ": deleted (answered OK) but still on the server as " + copy->collection + "/" +
                      copy->resource + " \"" + title_of(copy->data, item.kind) + "\"" +
                      (theirs ? ", another client's copy, with no conflict told" : ""));
      continue;
    }
    if (copy == nullptr) {
      out.push_back(name + ": \"" + acked.summary + "\" answered OK, but the server has no copy");
      continue;
    }
    // An edit the user made after the acknowledged one may have landed without its answer: any of them will do.
    const std::string title = title_of(copy->data, item.kind);
    bool ours = false;
    for (int k = last; k < static_cast<int>(item.edits.size()); ++k) ours = ours || item.edits[k].summary == title;
    if (!ours) {
      if (!(theirs && named))
        out.push_back(name + ": \"" + acked.summary + "\" answered OK, but the server holds \"" + title + "\" (" +
                      copy->etag + (theirs ? ", another client's copy, with no conflict told)" : ", a write of ours)"));
      continue;
    }
    // Where it may be: where the acknowledged edit left it, or where a move answered as failed (which may have
    // landed all the same) or a later edit took it.
    std::set<std::string> where{acked.collection};
    for (int k = 0; k < static_cast<int>(item.edits.size()); ++k)
      if (k > last || (item.edits[k].op == UserEdit::Op::move && !item.edits[k].acked))
        where.insert(item.edits[k].collection);
    if (!acked.collection.empty() && !where.contains(copy->collection) && !named)
      out.push_back(name + ": answered OK in " + acked.collection + ", but the server holds it in " + copy->collection);
  }

  // No other client's edit is written over by a text not made from it (nor deleted unread).
  std::map<std::string, nlohmann::json> last_write;  // "collection/resource" -> the write that put it there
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
      if (op == "put" && marker_of(w.value("data", "")) != marker)
        out.push_back(what + " was written over by a text not made from it (write " +
                      std::to_string(w.value("seq", 0)) + ", \"" + title_of(w.value("data", ""), ItemKind::event) +
                      title_of(w.value("data", ""), ItemKind::card) + "\")");
      if (op == "delete" && !served.contains(theirs.value("etag", "")))
        out.push_back(what + " was deleted without ever being read");
    }
    if (op == "delete") {
      last_write.erase(at);
    } else if (op == "move" && w["to"].is_array() && w["to"].size() == 2) {
      nlohmann::json moved = before != last_write.end() ? before->second : w;
      last_write.erase(at);
      last_write[w["to"][0].get<std::string>() + "/" + w["to"][1].get<std::string>()] = moved;
    } else {
      last_write[at] = w;
    }
  }

  // An item the program has sent under an ETag has a server copy: it is never sent as a create again.
  std::set<std::string> known;
  for (const auto& r : seen.requests) {
    if (r.method != "PUT" && r.method != "DELETE") continue;
    if (!r.if_match.empty()) known.insert(r.path);
    if (r.method == "PUT" && r.if_none_match == "*" && known.contains(r.path))
      out.push_back("a create (If-None-Match *) was sent to " + r.path + ", which the program had written under an ETag");
  }

  // Every row is clean with the server's ETag, or shows why not.
  std::map<std::string, std::string> etag_at;  // decoded path -> ETag
  if (seen.calendars.is_object())
    for (const auto& [name, c] : seen.calendars.items()) {
      const nlohmann::json resources = c.value("resources", nlohmann::json::object());
      for (const auto& [resource, entry] : resources.items())
        etag_at["/dav/home/user/" + name + "/" + resource] = entry.value("etag", "");
    }
  if (seen.books.is_object())
    for (const auto& [name, b] : seen.books.items())
      for (const auto& [card, entry] : b.items()) etag_at["/dav/cards/user/" + name + "/" + card] = entry.value("etag", "");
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
    if (r.dirty || r.deleted || r.out_of_date) continue;
    const auto held = etag_at.find(platform::url::percent_decode(path_of(r.url)));
    if (held == etag_at.end())
      out.push_back(name + ": listed clean at " + r.url + ", which the server does not hold");
    else if (held->second != r.etag)
      out.push_back(name + ": listed clean with ETag " + r.etag + ", the server's is " + held->second);
  }
  return out;
}

}  // namespace brimlet::testing::push_faults
