#pragma once
// Ids that go into a server's path: an empty or blank one would name the collection itself or an item no page
// gave, so it is refused before anything is asked.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/ipc_error.h"

namespace brimlet::commands {

// VALIDATION "error.validation.empty_id" with the detail "<argument> is empty" when `id` is empty or holds only
// white space.
std::optional<error::IpcError> blank_id_refusal(std::string_view argument, std::string_view id);

// The same for a list of ids, refused whole when one of them is: its requests go one per id in order and nothing
// is undone, so a refusal half-way would leave the earlier ids changed on the server.
std::optional<error::IpcError> blank_id_refusal(std::string_view argument, std::span<const std::string> ids);

}  // namespace brimlet::commands
