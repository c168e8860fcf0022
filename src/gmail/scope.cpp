#include "gmail/scope.h"

#include <fmt/core.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "ascii/ascii.h"
#include "logging/log.h"

namespace brimlet::gmail {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::gmail::scope";

constexpr std::string_view kRecommended[] = {
    "https://www.googleapis.com/auth/directory.readonly", "https://www.googleapis.com/auth/contacts",
    "https://www.googleapis.com/auth/contacts.other.readonly", "https://www.googleapis.com/auth/calendar",
    "https://www.googleapis.com/auth/gmail.settings.basic", "https://www.googleapis.com/auth/userinfo.profile",
    "https://www.googleapis.com/auth/tasks", "https://www.googleapis.com/auth/userinfo.email",
    "https://www.googleapis.com/auth/drive.file", "openid"};

// The length of the Unicode white space character at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view seq) { return s.substr(i).starts_with(seq); };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") || starts("\xE2\x80\xAF") ||
      starts("\xE2\x81\x9F") || starts("\xE3\x80\x80"))
    return 3;
  if (starts("\xE2\x80") && s.size() > i + 2 && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8A)
    return 3;
  return 0;
}

std::vector<std::string> split_spaces(std::string_view s) {
  std::vector<std::string> out;
  std::string current;
  for (std::size_t i = 0; i < s.size();) {
    if (auto n = space_at(s, i)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
      i += n;
    } else {
      current.push_back(s[i++]);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    if (auto n = space_at(s, 0)) s.remove_prefix(n);
    else break;
  }
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (std::size_t back : {1u, 2u, 3u}) {
      if (s.size() >= back && space_at(s, s.size() - back) == back) {
        s.remove_suffix(back);
        cut = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

std::vector<std::string> scope::validate_gmail_scope(const std::optional<std::string>& granted) {
  const std::string_view text = granted ? trim_unicode(*granted) : std::string_view();
  if (text.empty()) {
    logging::warn(kTarget, "[gmail][scope] allowedScope 없음 — 검증 생략(ZEPH 미제공)");
    return {};
  }
  const auto scopes = split_spaces(text);
  logging::info(kTarget, "[gmail][scope] 부여된 scope({}개): {}", scopes.size(), text);
  auto has = [&](std::string_view s) { return std::find(scopes.begin(), scopes.end(), s) != scopes.end(); };
  if (!has(kFullMailScope))
    logging::warn(kTarget,
                  "[gmail][scope] full-access 메일 scope({}) 미부여 — ZEPH 가 더 좁은 gmail scope 를 요청한 것으로 보임. "
                  "메일 REST 동작 실측 확인 필요",
                  kFullMailScope);
  std::vector<std::string> missing;
  for (auto s : kRecommended)
    if (!has(s)) missing.emplace_back(s);
  if (!missing.empty())
    logging::warn(kTarget, "[gmail][scope] 권장 scope 일부 미부여 (기능 제한 가능): {}", missing);
  return missing;
}

bool userinfo::email_matches(std::string_view a, std::string_view b) {
  a = trim_unicode(a);
  b = trim_unicode(b);
  return ascii::ieq(a, b);
}

}  // namespace brimlet::gmail
