// Placeholder writer until the facade with its file output and redaction lands: stderr, info and above.
#include "logging/log.h"

#include <cstdio>

namespace brimlet::logging {

bool enabled(Level level, std::string_view) noexcept { return level != Level::off && level <= Level::info; }

void write(Level, std::string_view target, std::string_view message) {
  std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace brimlet::logging
