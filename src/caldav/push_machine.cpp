#include "caldav/push_machine.h"

#include "caldav/client/simple_webdav.h"

namespace brimlet::caldav::push_machine {

Judgement judge_after_412(const CopyRead& read, std::string_view sent, const std::vector<std::string>& unanswered,
                          const std::function<bool(std::string_view)>& readable) {
  using Kind = Judgement::Kind;
  if (read.kind == CopyRead::Kind::missing) return {Kind::gone, std::nullopt, 0};
  // Without an ETag nothing can be written over the copy safely, whatever it holds.
  if (read.kind == CopyRead::Kind::failed || !read.etag) return {Kind::undecided, std::nullopt, 0};
  // A server may fold and order the text otherwise when it hands it back.
  const auto found = client::content_lines(read.body);
  if (found == client::content_lines(sent)) return {Kind::landed, read.etag, 0};
  // The newest first: when two kept texts are alike, the later one settles more.
  for (std::size_t i = unanswered.size(); i-- > 0;)
    if (found == client::content_lines(unanswered[i])) return {Kind::over_own, read.etag, i};
  if (readable && !readable(read.body)) return {Kind::out_of_date, read.etag, 0};
  return {Kind::conflict, read.etag, 0};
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

}  // namespace brimlet::caldav::push_machine
