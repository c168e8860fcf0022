#pragma once
// Whether the user may edit the shared address book: the workspace's setting first, and when it says users may
// not, the user's role in the workspace (admin and owner may).
#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "shared_contacts/commands.h"

namespace brimlet::shared_contacts::commands {

// The role query, byte for byte as the backend expects it.
std::string_view workspace_role_query() noexcept;
// "admin" and "owner", compared exactly.
bool role_may_edit(const std::optional<std::string>& role) noexcept;

asio::awaitable<Result<bool>> get_shared_contact_edit_permission(SharedContactsDeps deps);

}  // namespace brimlet::shared_contacts::commands
