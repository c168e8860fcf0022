#include "app/open_url.h"

#include "platform/opener.h"

namespace brimlet::app {

std::expected<void, std::string> open_url(std::string_view url) {
  std::string target(url);
  if (target.starts_with('-')) return std::unexpected(std::string("refusing a URL that reads as an option"));
  return platform::spawn_opener(std::move(target));
}

}  // namespace brimlet::app
