#pragma once
// What an account may store as a server host or as its colour, judged where the form's values come in: a value
// stored unchecked fails every later sync (a host of one space reaches the resolver) or every device that reads it
// back (a colour holding a NUL).
#include <string_view>

namespace brimlet::account::form_text {

// A name the resolver can look up or an address literal: not blank, no whitespace, control character, '@' or '/'
// anywhere, and no empty label (".x", "a..b"; one trailing dot is the fully qualified form and stays). Labels in
// other scripts, underscores and IPv6 literals stay allowed.
bool host_is_storable(std::string_view host);

// Any C0 or C1 control character, or DEL. Text that is not UTF-8 counts as holding one.
bool holds_control_character(std::string_view text);

}  // namespace brimlet::account::form_text
