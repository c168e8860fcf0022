#include <array>
#include <cstring>

#include "mime_parser/core/message.h"

namespace brimlet::mime_parser {

namespace {

constexpr std::array<std::string_view, kKnownHeaderNames> kSpellings = {
    "Subject",          "From",           "To",
    "Cc",               "Date",           "Bcc",
    "Reply-To",         "Sender",         "Comments",
    "In-Reply-To",      "Keywords",       "Received",
    "Message-ID",       "References",     "Return-Path",
    "MIME-Version",     "Content-Description", "Content-ID",
    "Content-Language", "Content-Location", "Content-Transfer-Encoding",
    "Content-Type",     "Content-Disposition", "Resent-To",
    "Resent-From",      "Resent-Bcc",     "Resent-Cc",
    "Resent-Sender",    "Resent-Date",    "Resent-Message-ID",
    "List-Archive",     "List-Help",      "List-ID",
    "List-Owner",       "List-Post",      "List-Subscribe",
    "List-Unsubscribe",
};

inline unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Candidates by (length, lower-cased first byte): at most a handful of names share both.
struct Index {
  std::array<std::array<std::uint64_t, 26>, 26> slots{};  // bit set of name ids per length (2..25) and letter
  Index() {
    for (std::size_t id = 0; id < kSpellings.size(); ++id) {
      auto s = kSpellings[id];
      slots[s.size()][lower(static_cast<unsigned char>(s[0])) - 'a'] |= (1ULL << id);
    }
  }
};
const Index& index() {
  static const Index idx;
  return idx;
}

}  // namespace

std::string_view header_name_spelling(HeaderNameId id) {
  auto i = static_cast<std::size_t>(id);
  return i < kSpellings.size() ? kSpellings[i] : std::string_view();
}

HeaderNameId lookup_header_name(std::string_view name) {
  if (name.size() < 2 || name.size() > 25) return HeaderNameId::Other;
  unsigned char f = lower(static_cast<unsigned char>(name[0]));
  if (f < 'a' || f > 'z') return HeaderNameId::Other;
  std::uint64_t bits = index().slots[name.size()][f - 'a'];
  while (bits) {
    int id = __builtin_ctzll(bits);
    bits &= bits - 1;
    if (ieq(kSpellings[static_cast<std::size_t>(id)], name)) return static_cast<HeaderNameId>(id);
  }
  return HeaderNameId::Other;
}

std::string_view HeaderName::as_str() const {
  return id == HeaderNameId::Other ? other.view() : header_name_spelling(id);
}

HeaderName HeaderName::into_owned() const {
  HeaderName n = *this;
  n.other = other.into_owned();
  return n;
}

bool operator==(const HeaderName& a, const HeaderName& b) {
  if (a.id != b.id) return false;
  if (a.id != HeaderNameId::Other) return true;
  return ieq(a.other.view(), b.other.view());
}

std::size_t HeaderNameHash::operator()(const HeaderName& n) const {
  if (n.id != HeaderNameId::Other) return static_cast<std::size_t>(n.id);
  std::size_t h = 1469598103934665603ULL;
  for (char c : n.other.view()) h = (h ^ lower(static_cast<unsigned char>(c))) * 1099511628211ULL;
  return h;
}

}  // namespace brimlet::mime_parser
