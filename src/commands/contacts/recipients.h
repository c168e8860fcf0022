#pragma once
// The composer's recipient commands: the recent and typed suggestions of one account and the removal of one
// address; names for the addresses of a field; the company directory search of the main account.
#include "commands/registry.h"

namespace brimlet::commands::contacts {

void register_recipient_suggestions(Registry& registry);
void register_recipient_names(Registry& registry);
// Hands the senders of synchronised mail and the sending pipeline's recipients to the suggestion store.
void install_recipient_feeds();

}  // namespace brimlet::commands::contacts
