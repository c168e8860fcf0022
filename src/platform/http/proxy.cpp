/*
 * Decides from environment variables whether a request would use a proxy. uses_proxy picks the
 * variable for the scheme, falls back to the all_proxy pair, and then lets the no_proxy list
 * exempt the host. The proxy_in_use forms ask the same question for a probe host, and the
 * environment is passed in as a function so that it can be replaced.
 */
#include "platform/http/proxy.h"

#include "ascii/ascii.h"
#include "platform/environment.h"

namespace brimlet::platform::http {

namespace {

// An empty value counts as unset, so the next name still gets its turn.
std::optional<std::string> proxy_first_set(const ProxyEnv& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

bool proxy_exempt(std::string_view host, const std::string& list) {
  const std::string h = ascii::lower(host);
  std::size_t start = 0;
  // With `<=` an empty list or a trailing comma yields one more, empty entry, which matches
  // nothing; start then passes the size and the loop ends.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = ascii::lower(list.substr(start, comma - start));
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.erase(0, 1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.pop_back();
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    // A domain matches itself and its subdomains, but only at a dot: for entry "b.c", host "a.b.c"
    // has '.' at index 5 - 3 - 1 = 1 and matches, while "ab.c" has 'a' at index 0 and does not.
    if (!entry.empty() && (h == entry || (h.size() > entry.size() && h.ends_with(entry) &&
                                          h[h.size() - entry.size() - 1] == '.'))) {
      return true;
    }
    start = comma + 1;
  }
  return false;
}

}  // namespace

bool uses_proxy(std::string_view scheme, std::string_view host, const ProxyEnv& env) {
  std::optional<std::string> proxy;
  if (scheme == "http") {
    proxy = proxy_first_set(env, {"http_proxy"});
  } else if (scheme == "https") {
    proxy = proxy_first_set(env, {"https_proxy", "HTTPS_PROXY"});
  }
  if (!proxy) proxy = proxy_first_set(env, {"all_proxy", "ALL_PROXY"});
  if (!proxy) return false;
  if (auto exempt = proxy_first_set(env, {"no_proxy", "NO_PROXY"}); exempt && proxy_exempt(host, *exempt)) {
    return false;
  }
  return true;
}

bool proxy_in_use(const ProxyEnv& env) {
  return uses_proxy("http", "proxy-probe.invalid", env) || uses_proxy("https", "proxy-probe.invalid", env);
}

bool proxy_in_use() { return proxy_in_use([](const char* name) { return env_value(name); }); }

}  // namespace brimlet::platform::http
