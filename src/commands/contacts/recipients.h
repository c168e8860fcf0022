#pragma once
// The composer's recent and typed recipient suggestions of one account, and the removal of one address.
#include "commands/registry.h"

namespace brimlet::commands::contacts {

void register_recipient_suggestions(Registry& registry);
// Hands the senders of synchronised mail and the sending pipeline's recipients to the suggestion store.
void install_recipient_feeds();

}  // namespace brimlet::commands::contacts
