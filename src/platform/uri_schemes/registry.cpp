/*
 * Keeps one process-wide table of URI schemes and passes each request to the handler of its
 * scheme. Registration, listing and lookup take the table's mutex, but handlers run outside it.
 * describe turns an answer into a JSON summary that carries the body's size and hash in place of
 * the body.
 */
#include "ascii/ascii.h"
#include "platform/uri_schemes/registry.h"

#include <openssl/evp.h>

#include <memory>
#include <mutex>

namespace brimlet::platform::uri_schemes {

namespace {

struct SchemeTable {
  std::mutex mutex;
  // A vector keeps registration order. Handlers are shared so that serve can hold one after
  // releasing the mutex.
  std::vector<std::pair<std::string, std::shared_ptr<const SchemeHandler>>> entries;
};

SchemeTable& scheme_table() {
  static SchemeTable table;
  return table;
}

std::string scheme_sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

// Names are compared exactly as given, and serve looks them up in lower case, so a name with
// capitals would never be found.
bool register_scheme(std::string scheme, SchemeHandler handler) {
  auto& table = scheme_table();
  std::lock_guard lock(table.mutex);
  for (const auto& [name, existing] : table.entries) {
    if (name == scheme) return false;
  }
  table.entries.emplace_back(std::move(scheme), std::make_shared<const SchemeHandler>(std::move(handler)));
  return true;
}

std::vector<std::string> registered_schemes() {
  auto& table = scheme_table();
  std::lock_guard lock(table.mutex);
  std::vector<std::string> out;
  for (const auto& [name, handler] : table.entries) out.push_back(name);
  return out;
}

asio::awaitable<std::optional<SchemeAnswer>> serve(SchemeRequest request) {
  const auto colon = request.uri.find(':');
  // "App:x" looks up "app"; a URI without a colon looks up the empty name.
  const std::string scheme = colon == std::string::npos ? std::string() : ascii::lower(request.uri.substr(0, colon));
  std::shared_ptr<const SchemeHandler> handler;
  {
    auto& table = scheme_table();
    std::lock_guard lock(table.mutex);
    for (const auto& [name, h] : table.entries) {
      if (name == scheme) handler = h;
    }
  }
  if (!handler) co_return std::nullopt;
  // Called without the lock, so a handler may itself use the registry. The local shared pointer
  // keeps the function object, and whatever it captured, alive while the coroutine is suspended.
  auto answer = co_await (*handler)(std::move(request));
  co_return answer;
}

nlohmann::ordered_json describe(const SchemeAnswer& answer) {
  // Starts as an array so that an answer without headers gives [] and not null.
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  for (const auto& [name, value] : answer.headers) headers.push_back({name, value});
  nlohmann::ordered_json out;
  out["status"] = answer.status;
  out["headers"] = std::move(headers);
  out["body_bytes"] = answer.body.size();
  out["body_sha256"] = scheme_sha256_hex(answer.body);
  return out;
}

}  // namespace brimlet::platform::uri_schemes
