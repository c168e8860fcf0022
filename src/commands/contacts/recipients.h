#pragma once
// The composer's recent and typed recipient suggestions of one account, and the removal of one address.
#include "commands/registry.h"

namespace brimlet::commands::contacts {

void register_recipient_suggestions(Registry& registry);
// Hands the sending pipeline's sent recipients to the suggestion store.
void install_sent_recipient_feed();

}  // namespace brimlet::commands::contacts
