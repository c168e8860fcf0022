#pragma once
// The parameters another client wrote on a line an edit writes anew: what the edit is not about stays.
#include <string>
#include <string_view>

namespace brimlet::contacts::vcard {

// `written` (a line the writer made) with the parameters of `stored` (the line of the same property it replaces)
// that the edit is not about: PREF, VALUE=uri while the value is still a URI (a plain number that fits a tel: URI
// is written as one where the stored line had one), parameters this program does not read, the stored TYPE list
// (with an older writer's bare types) while it gives the same label, and the stored line's group. The writer's
// VALUE replaces the stored one; a stored ENCODING or CHARSET goes, as the value is written plain, and so does an
// FN's LANGUAGE or ALTID.
std::string with_stored_parameters(std::string_view stored, const std::string& written);

}  // namespace brimlet::contacts::vcard
