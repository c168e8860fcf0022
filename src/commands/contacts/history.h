#pragma once
// The mail exchanged with a contact and its attachments, for the contact screen.
#include "commands/registry.h"

namespace brimlet::commands::contacts {

void register_contact_history(Registry& registry);

}  // namespace brimlet::commands::contacts
