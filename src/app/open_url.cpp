/*
 * Passes a URL to the desktop's opener, or to a record file when the environment names one.
 */
#include "app/open_url.h"

#include <cstdlib>
#include <fstream>

#include "platform/opener.h"

namespace brimlet::app {

std::expected<void, std::string> open_url(std::string_view url) {
  std::string target(url);
  // The opener would read a leading dash as an option, not as an address.
  if (target.starts_with('-')) return std::unexpected(std::string("refusing a URL that reads as an option"));
  return platform::spawn_opener(std::move(target));
}

std::expected<void, std::string> open_url_or_record(std::string_view url) {
  const char* log = std::getenv("BRIMLET_OPEN_URL_LOG");
  // An empty variable counts as unset.
  if (log == nullptr || *log == '\0') return open_url(url);
  std::ofstream out(log, std::ios::app);
  out << url << '\n';
  if (!out) return std::unexpected(std::string("cannot record the link"));
  return {};
}

}  // namespace brimlet::app
