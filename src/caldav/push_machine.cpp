#include "caldav/push_machine.h"

#include <algorithm>

#include "ascii/ascii.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/errors.h"
#include "caldav/push_gate.h"
#include "caldav/client/urls.h"

namespace brimlet::caldav::push_machine {

namespace {

// The property name of a content line, upper-cased, without its group ("item1.TEL;TYPE=cell:..." is TEL).
std::string property_name(std::string_view line) {
  const auto end = line.find_first_of(";:");
  std::string_view name = line.substr(0, end);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return ascii::upper(name);
}

}  // namespace

std::multiset<std::string> compared_lines(std::string_view text, TextKind kind) {
  auto lines = client::content_lines(text);
  // PRODID is only ever a property of the VCALENDAR or the VCARD, so no component's line is lost with it.
  std::erase_if(lines, [kind](const std::string& line) {
    const auto name = property_name(line);
    return name == "PRODID" || (kind == TextKind::card && name == "REV");
  });
  return lines;
}

std::optional<std::size_t> newest_held(std::string_view copy, const std::vector<std::string>& texts, TextKind kind) {
  const auto lines = compared_lines(copy, kind);
  // The newest first: when two kept texts are alike, the later one settles more.
  for (std::size_t i = texts.size(); i-- > 0;)
    if (lines == compared_lines(texts[i], kind)) return i;
  return std::nullopt;
}

bool carries_edit(std::string_view copy, std::string_view edit, std::string_view base, TextKind kind) {
  // A card's REV is left out of the compared lines already.
  const auto stamp = [](const std::string& line) {
    const auto name = property_name(line);
    return name == "DTSTAMP" || name == "SEQUENCE" || name == "LAST-MODIFIED";
  };
  const auto edited = compared_lines(edit, kind);
  const auto before = compared_lines(base, kind);
  const auto found = compared_lines(copy, kind);
  std::set<std::string> changed;
  for (const auto* lines : {&edited, &before})
    for (const auto& line : *lines)
      if (!stamp(line) && edited.count(line) != before.count(line)) changed.insert(line);
  if (changed.empty()) return false;
  return std::all_of(changed.begin(), changed.end(),
                     [&](const std::string& line) { return found.count(line) == edited.count(line); });
}

Judgement judge_after_412(const CopyRead& read, std::string_view sent, const std::vector<std::string>& unanswered,
                          const std::function<bool(std::string_view)>& readable, TextKind kind, bool sent_answered,
                          const std::vector<std::string>& bases) {
  using Kind = Judgement::Kind;
  if (read.kind == CopyRead::Kind::missing) return {Kind::gone, std::nullopt, 0};
  // Without an ETag nothing can be written over the copy safely, whatever it holds.
  if (read.kind == CopyRead::Kind::failed || !read.etag) return {Kind::undecided, std::nullopt, 0};
  const auto found = compared_lines(read.body, kind);
  if (found == compared_lines(sent, kind)) return {Kind::landed, read.etag, 0};
  if (const auto i = newest_held(read.body, unanswered, kind)) return {Kind::over_own, read.etag, *i};
  // Sent again only to learn its version, the text had landed: whatever differs now was written after it, read or not.
  if (readable && !readable(read.body)) return {sent_answered ? Kind::overtaken_unread : Kind::out_of_date, read.etag, 0};
  if (sent_answered) return {Kind::overtaken, read.etag, 0};
  // Their copy holds what the edit changed: the edit landed, its answer lost, and they changed the item after it.
  for (const auto& base : bases)
    if (carries_edit(read.body, sent, base, kind)) return {Kind::overtaken, read.etag, 0};
  return {Kind::conflict, read.etag, 0};
}

Verdict after_failure(int status, bool attempt_given_back, bool of_delete, bool copy_unread) {
  if (errors::is_refused_for_good(status)) return {Verdict::Kind::refused, std::nullopt, status, false, of_delete};
  Verdict verdict{Verdict::Kind::failed_for_now, std::nullopt, status, attempt_given_back, of_delete};
  verdict.copy_unread = copy_unread;
  return verdict;
}

Verdict acknowledged(std::optional<std::string> etag, bool pull_follows, std::optional<std::string> went_over) {
  Verdict verdict{Verdict::Kind::acknowledged, std::move(etag)};
  verdict.pull_follows = pull_follows;
  verdict.went_over = std::move(went_over);
  return verdict;
}

Verdict rewritten(std::optional<std::string> etag) { return {Verdict::Kind::rewritten, std::move(etag)}; }

Verdict moved_to(std::optional<std::string> etag, bool ours) {
  Verdict verdict{Verdict::Kind::moved, std::move(etag)};
  verdict.copy_ours = ours;
  return verdict;
}

Verdict delete_refused(bool copy_read, bool copy_unreadable) {
  Verdict verdict{Verdict::Kind::delete_refused};
  verdict.of_delete = true;
  verdict.copy_read = copy_read;
  verdict.copy_unreadable = copy_unreadable;
  return verdict;
}

namespace {

// A refusal for good (not a 412) held over a copy not read yet: the hold a push writes on hearing the refusal, before
// the read that judges it. A verdict of that push after the read is what the read found, and ends the hold.
bool holds_refusal_unread(const RowPush& in) {
  return in.dirty && in.out_of_date && in.push_status == push_gate::kRefusedForGood && in.refused_status &&
         *in.refused_status != 412;
}

// The row ends the push it was sent by: no longer in flight, its attempts counted from none again.
void end_push(RowsNext& next, std::string_view status) {
  next.takes = true;
  next.row.push_status = std::string(status);
  next.attempts = Attempts::reset;
  next.push_time_stamped = true;
}

// The server holds the text the push sent (it answered it) under a newer copy of another client's that cannot be
// read: nothing of the user's was lost, so the rows the push sent are clean, but out of date, on no version of theirs
// (the next read takes the copy). A newer edit only learns that its copy is out of date; its own push judges it.
RowsNext after_own_unread(const RowPush& in, Since since) {
  RowsNext next{in};
  RowPush& row = next.row;
  next.takes = true;
  row.out_of_date = true;
  const bool sent = since == Since::as_read || (since == Since::unknown && in.push_status == "pending");
  if (!sent || in.deleted) return next;
  end_push(next, "ok");
  next.settle_unanswered = true;
  row.dirty = false;
  row.refused_status = std::nullopt;
  row.last_known_etag = in.etag ? in.etag : in.last_known_etag;
  row.etag = std::nullopt;
  return next;
}

RowsNext after_412(const Verdict& verdict, const RowPush& in, Since since) {
  RowsNext next{in};
  RowPush& row = next.row;
  if (verdict.kind == Verdict::Kind::unreadable_copy) {
    // A refusal held before its read holds only the edits it refused, still in flight: a row standing on a version
    // loses nothing to it, and an edit made since was never sent.
    if (verdict.texts_stay && (!in.dirty || in.push_status != "pending")) return next;
    // Every row of the resource, a newer edit too: nothing of it may go over the copy the program cannot read.
    next.takes = true;
    // A refusal held before its read is still that push's attempt: the verdict after the read settles the count.
    next.attempts = verdict.texts_stay ? Attempts::kept : Attempts::reset;
    next.push_time_stamped = true;
    row.out_of_date = true;
    if (in.dirty) {
      row.push_status = std::string(push_gate::kRefusedForGood);
      row.refused_status = verdict.status != 0 ? verdict.status : 412;
    }
    next.settle_unanswered = !verdict.texts_stay;
    return next;
  }
  if (since != Since::as_read) return next;
  end_push(next, kServerWon);
  next.settle_unanswered = true;
  // The copy that won is the item: a tombstone of ours is no delete any more either.
  row.deleted = false;
  row.dirty = false;
  row.refused_status = std::nullopt;
  row.out_of_date = false;
  if (verdict.copy_etag) {
    row.etag = verdict.copy_etag;
    row.last_known_etag = std::nullopt;
  } else {
    row.last_known_etag = in.etag ? in.etag : in.last_known_etag;
    row.etag = std::nullopt;
  }
  return next;
}

RowsNext after_2xx(const Verdict& verdict, const RowPush& in, Since since) {
  RowsNext next{in};
  RowPush& row = next.row;
  const auto& landed = verdict.copy_etag;
  if (since == Since::as_read) {
    if (landed) row.etag = landed;
    // A row that stays to be sent (a tombstone, or no ETag named) keeps its version, which later guards rely on.
    if (landed && !in.deleted) {
      row.dirty = false;
      row.last_known_etag = std::nullopt;
      next.version_moved = true;
      // The read found the refused text landed: the copy is the row's now.
      if (holds_refusal_unread(in)) {
        row.out_of_date = false;
        row.refused_status = std::nullopt;
      }
    }
    if (!landed && verdict.pull_follows && !in.deleted && in.etag) {
      // Clean under the version it stood on, which is not the server's now: the next pull takes the server's copy.
      // An unsent edit of no version may not be what the answer carried: it stays for its own push's 412 to judge.
      row.dirty = false;
      row.last_known_etag = std::nullopt;
      next.version_moved = true;
    }
    // An edit refused for good is over with the user's next change: an answer laid over the server's newer copy did
    // not carry it, and the rows take that copy (a next edit goes over the version the server holds, not under the
    // one the refused edit was made on, whose 412 would meet our own answer and call it another client's).
    const bool refused_edit = in.dirty && !in.etag && !in.deleted && !in.out_of_date && in.last_known_etag &&
                              in.push_status == push_gate::kRefusedForGood;
    if (!landed && verdict.pull_follows && refused_edit) {
      row.dirty = false;
      row.etag = in.last_known_etag;
      row.last_known_etag = std::nullopt;
      row.refused_status = std::nullopt;
      next.version_moved = true;
    }
    next.stamped = true;
  } else if (since == Since::written_since && landed && verdict.went_over && !in.dirty && !in.deleted &&
             in.etag == verdict.went_over) {
    // A pull during the push wrote the very version the text went over: the row holds what the text was built on,
    // so what landed is its version too. Left behind, a series' rows would stand on two versions, and the next edit
    // go out under the one our own write replaced, its 412 meeting our text as if another client's.
    row.etag = landed;
    next.version_moved = true;
    next.stamped = true;
  }
  // Every row of the resource: a newer edit's own push marks its rows again before it sends (a series' stamp moves
  // the version of rows another queued push read, so a version cannot tell which rows that push holds).
  end_push(next, "ok");
  // Only an answer that names what landed settles the texts: without one, only a read can tell what it wrote over.
  next.settle_unanswered = landed.has_value();
  if (landed && !row.etag && row.dirty) {
    row.last_known_etag = landed;
    next.takes = true;
  }
  return next;
}

RowsNext after_failure(const Verdict& verdict, const RowPush& in, Since since) {
  RowsNext next{in};
  RowPush& row = next.row;
  const bool refused = verdict.kind == Verdict::Kind::refused;
  // A refusal tells only that the server did not take this text: one sent before it whose answer named no version,
  // or never came, may be what it holds, and a later 412 over it must find it ours. After no answer or a 5xx the
  // server may have carried the request out. Neither settles the texts.
  next.settle_unanswered = false;
  if (since == Since::written_since) return next;
  if (!refused) {
    next.takes = true;
    row.push_status = "failed_transient";
    if (verdict.copy_unread) row.out_of_date = true;
    next.attempts = verdict.attempt_given_back ? Attempts::given_back : Attempts::kept;
    next.push_time_stamped = true;
    return next;
  }
  // Only the version that was sent: an edit made during the request cleared the in-flight mark (the hold written on
  // hearing this refusal stands for that mark).
  const bool held_unread = holds_refusal_unread(in) && in.refused_status == verdict.status;
  if (since == Since::unknown && in.push_status != "pending" && !held_unread) return next;
  next.takes = true;
  row.push_status = std::string(push_gate::kRefusedForGood);
  row.refused_status = verdict.status;
  // Told now, the refusal waits for no read of the copy: left out of date, the pull would judge and tell it again.
  if (held_unread) row.out_of_date = false;
  next.push_time_stamped = true;
  return next;
}

RowsNext after_delete_412(const Verdict& verdict, const RowPush& in, Since since) {
  RowsNext next{in};
  if (since != Since::as_read || !in.deleted) return next;
  end_push(next, kServerWon);
  next.settle_unanswered = verdict.copy_read;
  next.row.deleted = false;
  next.row.dirty = false;
  next.row.out_of_date = in.out_of_date || verdict.copy_unreadable;
  return next;
}

RowsNext after_move(const Verdict& verdict, const RowPush& in) {
  RowsNext next{in};
  RowPush& row = next.row;
  next.takes = true;
  next.version_moved = true;
  // The tries counted so far went to the place the item left: the new place has had none, and its first is not held
  // back by their back-off.
  next.attempts = Attempts::reset;
  const bool unsent_edit = in.dirty && !in.etag && !in.deleted;
  if (verdict.copy_ours) {
    if (unsent_edit)
      row.last_known_etag = verdict.copy_etag;
    else
      row.etag = verdict.copy_etag;
  }
  // A tombstone with no ETag of its own keeps none over a copy not known to be ours: its delete reads that copy and
  // judges it first, where the copy's ETag would delete another client's version unread (and, should the delete give
  // way, list the user's text clean under it).
  if (!in.deleted && !(in.dirty && !in.etag)) row.dirty = false;
  // The move carried the server's copy, never the text it refused: that edit still waits for the user's next change.
  const bool refused_edit = unsent_edit && in.push_status == push_gate::kRefusedForGood;
  if (!refused_edit) row.push_status = std::nullopt;
  return next;
}

RowsNext after_shared_write(const Verdict& verdict, const RowPush& in) {
  RowsNext next{in};
  if (in.deleted || !verdict.copy_etag) return next;
  if (!in.dirty) {
    // A clean row on another version than the writer's does not hold its part as the server did: the write carried
    // that part as the server held it, and the row keeps the version its own text is of.
    if (verdict.went_over && in.etag != verdict.went_over) return next;
    next.row.etag = verdict.copy_etag;
    next.takes = true;
  } else if (!in.etag && in.last_known_etag && (!verdict.went_over || in.last_known_etag == verdict.went_over)) {
    // An edit made on another version than the one the write went over was not carried: the new version holds the
    // server's part in its place, which that edit's base may not be, so the edit stays on the version it was made on.
    next.row.last_known_etag = verdict.copy_etag;
    next.takes = true;
  }
  return next;
}

RowsNext after_rewrite(const Verdict& verdict, const RowPush& in, Since since) {
  RowsNext next{in};
  // The server holds the rewrite, none of the texts sent before it.
  next.settle_unanswered = verdict.copy_etag.has_value();
  if (since != Since::as_read) return next;
  next.takes = true;
  next.stamped = true;
  // A row with an unsent edit or a delete keeps its version: the guards of its own push rely on it.
  next.version_moved = !in.dirty;
  if (!verdict.copy_etag) return next;
  if (in.etag)
    next.row.etag = verdict.copy_etag;
  else if (in.dirty && in.last_known_etag)
    next.row.last_known_etag = verdict.copy_etag;
  return next;
}

}  // namespace

RowsNext next_rows(const Verdict& verdict, const RowPush& in, Since since) {
  switch (verdict.kind) {
    case Verdict::Kind::server_won:
    case Verdict::Kind::unreadable_copy: return after_412(verdict, in, since);
    case Verdict::Kind::unreadable_after_own: return after_own_unread(in, since);
    case Verdict::Kind::acknowledged: return after_2xx(verdict, in, since);
    case Verdict::Kind::failed_for_now:
    case Verdict::Kind::refused: return after_failure(verdict, in, since);
    case Verdict::Kind::delete_refused: return after_delete_412(verdict, in, since);
    case Verdict::Kind::moved: return after_move(verdict, in);
    case Verdict::Kind::resource_landed: return after_shared_write(verdict, in);
    case Verdict::Kind::rewritten: return after_rewrite(verdict, in, since);
  }
  return RowsNext{in};
}

std::vector<std::string> with_sent(std::vector<std::string> unanswered, const std::string& text) {
  std::erase(unanswered, text);
  unanswered.push_back(text);
  if (unanswered.size() > kUnansweredKept)
    unanswered.erase(unanswered.begin(), unanswered.end() - static_cast<std::ptrdiff_t>(kUnansweredKept));
  return unanswered;
}

bool in_flight_mark_holds(long long mark_age_seconds, bool written_before_start, long long window_seconds) {
  if (written_before_start) return false;
  return mark_age_seconds < window_seconds;
}

std::optional<MovedCopyChoice> moved_copy_to_follow(const std::vector<client::DavResource>& found,
                                                    const std::function<bool(std::string_view)>& holds_uid,
                                                    const std::string& old_href,
                                                    const std::optional<std::string>& base_etag,
                                                    const std::vector<std::string>& unanswered,
                                                    const std::vector<std::pair<std::string, std::string>>& collections,
                                                    const std::string& base_url, TextKind kind) {
  const std::string old_url = client::resolve_full_url(base_url, old_href);
  for (const auto& resource : found) {
    if (!resource.etag || !resource.data) continue;
    const std::string url = client::resolve_full_url(base_url, resource.href);
    if (url == old_url || !holds_uid(*resource.data)) continue;
    bool ours = base_etag && *resource.etag == *base_etag;
    if (!ours) {
      const auto lines = compared_lines(*resource.data, kind);
      for (const auto& text : unanswered) ours = ours || compared_lines(text, kind) == lines;
    }
    if (!ours) continue;
    if (auto id = collection_holding(url, collections)) return MovedCopyChoice{std::move(*id), resource};
  }
  return std::nullopt;
}

std::vector<MovedCopyChoice> copies_elsewhere(const std::vector<client::DavResource>& found,
                                              const std::function<bool(std::string_view)>& holds_uid,
                                              const std::string& old_href,
                                              const std::vector<std::pair<std::string, std::string>>& collections,
                                              const std::string& base_url) {
  const std::string old_url = client::resolve_full_url(base_url, old_href);
  std::vector<MovedCopyChoice> out;
  for (const auto& resource : found) {
    if (!resource.etag || !resource.data || !holds_uid(*resource.data)) continue;
    const std::string url = client::resolve_full_url(base_url, resource.href);
    if (url == old_url) continue;
    if (auto id = collection_holding(url, collections)) out.push_back({std::move(*id), resource});
  }
  return out;
}

std::optional<MovedCopyChoice> moved_copy_to_judge(const std::vector<MovedCopyChoice>& elsewhere,
                                                   bool every_collection_answered) {
  if (!every_collection_answered || elsewhere.size() != 1) return std::nullopt;
  return elsewhere.front();
}

std::optional<std::string> collection_holding(const std::string& url,
                                              const std::vector<std::pair<std::string, std::string>>& collections) {
  for (const auto& [id, collection_url] : collections) {
    std::string prefix = collection_url;
    if (!prefix.ends_with('/')) prefix += '/';
    const std::string rest = url.starts_with(prefix) ? url.substr(prefix.size()) : std::string();
    // A name that climbs out of the collection is no member of it, whatever the server says.
    const bool member = !rest.empty() && rest != "." && rest != ".." && rest.find('/') == std::string::npos;
    if (member) return id;
  }
  return std::nullopt;
}

}  // namespace brimlet::caldav::push_machine
