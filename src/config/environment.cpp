/*
 * Reads numeric limits from the environment, turning each unusable value into nullopt.
 */
#include "config/environment.h"

#include <cerrno>
#include <cstdlib>

namespace brimlet::config {

std::optional<long long> integer_from_environment(const char* name, long long lowest) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  // strtoll leaves errno alone on success, so an old ERANGE would reject a good number.
  errno = 0;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || errno == ERANGE || value < lowest) return std::nullopt;
  return value;
}

}  // namespace brimlet::config
