#pragma once
// The account form's values, checked before an account is stored or a server is tried: a value a later sync
// could not use (a port out of range, a security mode the clients do not speak, an address of no form, a host or
// colour no server or page takes) is refused in the form's words, naming the field, instead of being stored and
// failing every sync afterwards.
#include <optional>

#include "account/connection_test/connection_test.h"
#include "account/models.h"
#include "error/ipc_error.h"

namespace brimlet::commands::account_fields {

// VALIDATION with the field's name as detail, or nothing when every given field is usable.
std::optional<error::IpcError> refused(const account::models::CreateAccountRequest& request);
std::optional<error::IpcError> refused(const account::models::UpdateAccountRequest& request);
std::optional<error::IpcError> refused(const account::models::TestConnectionRequest& request);

}  // namespace brimlet::commands::account_fields
