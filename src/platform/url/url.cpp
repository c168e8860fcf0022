// The URL parser's state machine and the serializer, in the order the URL Standard gives them, for input that a
// web view would accept. Validation errors that the standard tolerates are tolerated here too.
#include "platform/url/url.h"

#include <cstdio>

#include "ascii/ascii.h"

namespace brimlet::platform::url {

namespace {

// The position of parse() in the URL grammar. A state either consumes the current byte, or steps
// the pointer back so that the next state sees the same byte again.
enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
  SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash, FileHost,
  PathStart, Path, OpaquePath, Query, Fragment
};

bool url_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_digit(int c) { return c >= '0' && c <= '9'; }
// The base of the sets below. Bytes above 0x7e are included, so non-ASCII text is escaped byte by
// byte. "%" is in none of the sets, so an escape already in the input is not encoded a second
// time.
bool in_c0_set(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool in_fragment_set(unsigned char c) { return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool in_query_set(unsigned char c) { return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// The range from "[" to "]" also covers the backslash between them.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '^' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') ||
         c == '|';
}

// Appends one byte to `out`, as "%XX" if `in_set` accepts it and unchanged otherwise. The buffer
// holds exactly the three characters and the terminating zero.
template <typename Set>
void url_encode_into(std::string& out, char ch, Set in_set) {
  const auto c = static_cast<unsigned char>(ch);
  if (in_set(c)) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  } else {
    out += ch;
  }
}

bool url_is_special(std::string_view scheme) {
  return scheme == "ftp" || scheme == "file" || scheme == "http" || scheme == "https" || scheme == "ws" ||
         scheme == "wss";
}

// An escaped dot counts as a dot, so "%2e" and mixed forms such as ".%2E" are resolved like "."
// and "..".
bool url_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool url_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  return ascii::ieq(s, ".%2e") || ascii::ieq(s, "%2e.") || ascii::ieq(s, "%2e%2e");
}

// Accepts both "C:" and "C|". The Path state rewrites the second form to the first, so paths
// already stored are tested with url_normalized_drive instead.
bool url_windows_drive(std::string_view s) {
  return s.size() == 2 && url_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
bool url_normalized_drive(std::string_view s) {
  return s.size() == 2 && url_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
// "C:" or "C|" followed by the end, "/", "\", "?" or "#".
bool url_starts_with_drive(std::string_view s) {
  if (s.size() < 2 || !url_windows_drive(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

void url_shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && url_normalized_drive(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

}  // namespace

bool Url::special() const noexcept { return url_is_special(scheme); }

// "file" has no entry although it is a special scheme, so port_or_default() gives none for it
// unless a port is set.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::port_or_default() const noexcept { return port ? port : default_port(scheme); }

// Each segment brings its own leading slash: no segments give an empty text, one empty segment
// gives "/", and "a" followed by an empty segment gives "/a/".
std::string Url::pathname() const {
  if (opaque_path) return opaque;
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// Writes the parts back in the order parse() reads them. An empty but present query or fragment
// still writes its "?" or "#", which keeps "x?" distinct from "x".
std::string Url::href() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

// Runs the state machine over the trimmed input, one byte per step, and fills in `url` as it goes.
// Any failure returns none, so a half-filled result never gets out. `base` may be null; the states
// that read it without a check are entered only after a check that it is not.
std::optional<Url> parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and every tab and newline inside.
  std::size_t first = 0;
  std::size_t last = raw.size();
  while (first < last && static_cast<unsigned char>(raw[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(raw[last - 1]) <= 0x20) --last;
  std::string input;
  input.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input += raw[i];
  }

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const std::size_t n = input.size();
  // Gives -1 past the end, which no byte can equal. The loop runs up to and including p == n, so
  // the current state gets one step at the end of input to finish its part.
  const auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  const auto rest = [&](std::size_t i) -> std::string_view {
    return i < n ? std::string_view(input).substr(i) : std::string_view();
  };

  // The pointer may step back to before the first byte: unsigned wrap-around brings it to 0 on the next step.
  for (std::size_t p = 0; p <= n; ++p) {
    const int c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (url_alpha(c)) {
          buffer += ascii::to_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (url_alpha(c) || url_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii::to_lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = buffer;
          buffer.clear();
          // "file" is tested before the general special case because it has its own states for
          // drive letters and for an optional host.
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base != nullptr && base->scheme == url.scheme) {
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What looked like a scheme was not one, as with "a/b" or a bare "abc", so reading
          // starts over. The loop's increment turns this value into 0.
          p = static_cast<std::size_t>(-1);
        }
        break;
      case State::NoScheme:
        // A relative reference needs a base. If the base has an opaque path, only a fragment can
        // be applied to it, and even an empty input fails.
        if (base == nullptr || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment = "";
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;
      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Relative:
        // The scheme has to be copied first, since special() reads it in the tests that follow.
        url.scheme = base->scheme;
        if (c == '/') {
          state = State::RelativeSlash;
        } else if (url.special() && c == '\\') {
          state = State::RelativeSlash;
        } else {
          // Everything but the fragment is inherited, and an empty input leaves it at that. A "?"
          // replaces the query. Any path text drops the query and the last segment, so "x" against
          // "/a/b?q" gives "/a/x".
          url.username = base->username;
          url.password = base->password;
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != -1) {
            url.query.reset();
            url_shorten_path(url);
            state = State::Path;
            --p;
          }
        }
        break;
      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single leading slash keeps the base's credentials, host and port, but not its path
          // or query.
          url.username = base->username;
          url.password = base->password;
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.port = base->port;
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char ch : buffer) {
            // Only the first ":" separates username and password, and the flag outlives this pass,
            // so later colons are escaped into the password.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            url_encode_into(password_token_seen ? url.password : url.username, ch, in_userinfo_set);
          }
          buffer.clear();
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Host:
        // The colons inside "[::1]" belong to the address. Only one outside the brackets starts a
        // port, and it needs a host before it.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, url.special());
          if (!host) return std::nullopt;
          url.host_kind = host->kind;
          url.host = std::move(host->text);
          buffer.clear();
          state = State::Port;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          if (url.special() && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, url.special());
          if (!host) return std::nullopt;
          url.host_kind = host->kind;
          url.host = std::move(host->text);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;
      case State::Port:
        if (url_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Checked after each digit, so a long run of digits can't overflow the 32-bit value.
              // Leading zeros are harmless: "0080" is 80, which is dropped for http as its default
              // port.
              if (port > 65535) return std::nullopt;
            }
            const auto def = default_port(url.scheme);
            if (def && *def == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::File:
        url.scheme = "file";
        url.host_kind = HostKind::Empty;
        url.host.clear();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base != nullptr && base->scheme == "file") {
          url.host_kind = base->host_kind;
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          } else if (c != -1) {
            url.query.reset();
            if (!url_starts_with_drive(rest(p))) {
              url_shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base != nullptr && base->scheme == "file") {
            url.host_kind = base->host_kind;
            url.host = base->host;
            if (!url_starts_with_drive(rest(p)) && !base->path.empty() && url_normalized_drive(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (url_windows_drive(buffer)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host_kind = HostKind::Empty;
            url.host.clear();
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::nullopt;
            if (host->text == "localhost") host->text.clear();
            url.host_kind = host->text.empty() ? HostKind::Empty : host->kind;
            url.host = std::move(host->text);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == -1 || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (url.special() && c == '\\');
          // A segment is complete here. If ".." or "." is the last one, an empty segment is added
          // to keep the trailing slash: "/a/b/.." gives "/a/". When a slash follows, the next
          // segment supplies it, so nothing is added.
          if (url_double_dot(buffer)) {
            // A non-special URL whose path was already empty keeps none, as the web view's parser does.
            const bool had_path = !url.path.empty() || url.special();
            url_shorten_path(url);
            if (!slash && had_path) url.path.emplace_back();
          } else if (url_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!url_single_dot(buffer)) {
            // Must look at the path before the push: only the first segment of a file URL is a
            // drive, so a later "C|" stays as it is.
            if (url.scheme == "file" && url.path.empty() && url_windows_drive(buffer)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          url_encode_into(buffer, static_cast<char>(c), in_path_set);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != -1) {
          // Only control and non-ASCII bytes are escaped, so spaces and quotes in an opaque path
          // stay as written.
          url_encode_into(url.opaque, static_cast<char>(c), in_c0_set);
        }
        break;
      case State::Query:
        if (c == '#' || c == -1) {
          // Each transition into this state sets the query to an empty text first, so it can be
          // dereferenced here. The bytes are collected raw and escaped once the end is known.
          // Special schemes also escape the single quote.
          for (char ch : buffer) {
            if (url.special()) {
              url_encode_into(*url.query, ch, in_special_query_set);
            } else {
              url_encode_into(*url.query, ch, in_query_set);
            }
          }
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;
      case State::Fragment:
        // Nothing ends a fragment but the end of input, so a further "#" is kept as part of it.
        if (c != -1) url_encode_into(*url.fragment, static_cast<char>(c), in_fragment_set);
        break;
    }
  }
  return url;
}

}  // namespace brimlet::platform::url
