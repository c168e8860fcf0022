#pragma once
// What an account may store as a server host or as its colour, judged where the form's values come in: a value
// stored unchecked fails every later sync (a host of one space reaches the resolver) or every device that reads it
// back (a colour holding a NUL).
#include <string_view>

namespace brimlet::account::form_text {

// A host name (labels of letters, digits and inner hyphens of at most 63, in ASCII or another script, no
// invisible or direction-turning character, no empty label; one trailing dot is the fully qualified form) or an
// IPv4 or IPv6 address literal. Anything else fails at every lookup, or looks like another host to its reader.
bool host_is_storable(std::string_view host);

// Any C0 or C1 control character, or DEL. Text that is not UTF-8 counts as holding one.
bool holds_control_character(std::string_view text);

}  // namespace brimlet::account::form_text
