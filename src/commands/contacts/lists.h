#pragma once
// The contacts screen's commands: the list and its search, the category counts, the book switch, the stored
// photo, a picked image file and the synchronisation run by hand.
#include "commands/registry.h"

namespace brimlet::commands::contacts {

void register_contact_lists(Registry& registry);

}  // namespace brimlet::commands::contacts
