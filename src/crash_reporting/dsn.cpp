/*
 * Splits a DSN into key, origin, path and project, and joins these into the URL and header of a
 * request. parse_dsn works through views of the input from left to right, returns nullopt at the
 * first part that does not fit, and copies into a Dsn only once all parts have passed.
 */
#include "crash_reporting/dsn.h"

#include <algorithm>
#include <cctype>

namespace brimlet::crash_reporting {
namespace {

// Empty text fails, so callers need no separate test. The cast matters because the <cctype>
// functions are undefined for negative char values.
bool all_of_class(std::string_view text, int (*test)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

// A host name or IPv4 address, with an optional decimal port; no user information, no brackets.
bool plausible_authority(std::string_view authority) {
  if (authority.empty()) return false;
  auto colon = authority.rfind(':');
  // Without a colon the position is npos and substr takes the whole text as host.
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (!all_of_class(port, &isdigit) || port.size() > 5) return false;
  }
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
  });
}

}  // namespace

std::string Dsn::envelope_url() const { return origin + path + "/api/" + project_id + "/envelope/"; }

std::string Dsn::auth_header(std::string_view client) const {
  return "Sentry sentry_version=7, sentry_client=" + std::string(client) + ", sentry_key=" + public_key;
}

std::optional<Dsn> parse_dsn(std::string_view text, bool allow_http) {
  std::string_view scheme;
  if (text.starts_with("https://")) {
    scheme = "https://";
  } else if (allow_http && text.starts_with("http://")) {
    scheme = "http://";
  } else {
    return std::nullopt;
  }
  std::string_view rest = text.substr(scheme.size());
  if (rest.find_first_of("?# \t\r\n") != std::string_view::npos) return std::nullopt;
  auto at = rest.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view key = rest.substr(0, at);
  // "key:secret" is the old form whose secret must never ship inside a program.
  if (key.size() != 32 || !all_of_class(key, &isxdigit)) return std::nullopt;
  rest = rest.substr(at + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view authority = rest.substr(0, slash);
  if (!plausible_authority(authority)) return std::nullopt;
  std::string_view tail = rest.substr(slash);  // "/[path/]project"
  // The last slash divides path from project: "/sentry/42" gives "/sentry" and "42", while "/42"
  // gives an empty path. A trailing slash leaves an empty project, which the digit test refuses.
  auto last = tail.rfind('/');
  std::string_view project = tail.substr(last + 1);
  std::string_view path = tail.substr(0, last);
  if (!all_of_class(project, &isdigit)) return std::nullopt;
  if (path.find("//") != std::string_view::npos || path.find("..") != std::string_view::npos) return std::nullopt;
  Dsn dsn;
  dsn.public_key = std::string(key);
  dsn.origin = std::string(scheme) + std::string(authority);
  dsn.path = std::string(path);
  dsn.project_id = std::string(project);
  return dsn;
}

}  // namespace brimlet::crash_reporting
