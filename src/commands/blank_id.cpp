/*
 * Turns an id that is empty after trimming Unicode white space into a validation error naming the
 * argument; the list form stops at the first such id.
 */
#include "commands/blank_id.h"

#include "mime_parser/mail/text_util.h"

namespace brimlet::commands {

std::optional<error::IpcError> blank_id_refusal(std::string_view argument, std::string_view id) {
  if (!mime_parser::mail::trim_unicode_ws(id).empty()) return std::nullopt;
  return error::IpcError::validation_with_detail("error.validation.empty_id", std::string(argument) + " is empty");
}

std::optional<error::IpcError> blank_id_refusal(std::string_view argument, std::span<const std::string> ids) {
  for (const auto& id : ids)
    if (auto refused = blank_id_refusal(argument, std::string_view(id))) return refused;
  // An empty list passes too.
  return std::nullopt;
}

}  // namespace brimlet::commands
