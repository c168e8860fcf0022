#include "caldav/push_machine.h"

#include <cctype>

#include "caldav/client/simple_webdav.h"
#include "caldav/push_gate.h"
#include "caldav/client/urls.h"

namespace brimlet::caldav::push_machine {

namespace {

// The property name of a content line, upper-cased, without its group ("item1.TEL;TYPE=cell:..." is TEL).
std::string property_name(std::string_view line) {
  const auto end = line.find_first_of(";:");
  std::string_view name = line.substr(0, end);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  std::string out(name);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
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

Judgement judge_after_412(const CopyRead& read, std::string_view sent, const std::vector<std::string>& unanswered,
                          const std::function<bool(std::string_view)>& readable, TextKind kind) {
  using Kind = Judgement::Kind;
  if (read.kind == CopyRead::Kind::missing) return {Kind::gone, std::nullopt, 0};
  // Without an ETag nothing can be written over the copy safely, whatever it holds.
  if (read.kind == CopyRead::Kind::failed || !read.etag) return {Kind::undecided, std::nullopt, 0};
  const auto found = compared_lines(read.body, kind);
  if (found == compared_lines(sent, kind)) return {Kind::landed, read.etag, 0};
  // The newest first: when two kept texts are alike, the later one settles more.
  for (std::size_t i = unanswered.size(); i-- > 0;)
    if (found == compared_lines(unanswered[i], kind)) return {Kind::over_own, read.etag, i};
  if (readable && !readable(read.body)) return {Kind::out_of_date, read.etag, 0};
  return {Kind::conflict, read.etag, 0};
}

RowsNext next_rows(const Verdict& verdict, const RowPush& in) {
  RowsNext next{in, true};
  RowPush& row = next.row;
  if (verdict.kind == Verdict::Kind::unreadable_copy) {
    row.out_of_date = true;
    if (in.dirty) {
      row.push_status = std::string(push_gate::kRefusedForGood);
      row.refused_status = 412;
    }
    return next;
  }
  row.dirty = false;
  row.push_status = std::string(kServerWon);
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
