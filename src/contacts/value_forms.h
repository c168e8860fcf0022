#pragma once
// The one form in which a contact's phone numbers and dates reach the web UI, whichever vCard version a server
// wrote them in: vCard 4.0 writes a number as a tel: URI and a date in its basic form ("19061209", "--1209"),
// 3.0 writers a plain number and "1906-12-09". A value in neither form is handed on as it was written.
#include <string>
#include <string_view>

namespace brimlet::contacts::value_forms {

// The number of a tel: URI without its scheme ("tel:+1-202-555-0104" is "+1-202-555-0104"); any other text as it is.
std::string phone_number(std::string_view value);

// A calendar date as YYYY-MM-DD, or --MM-DD without a year, from either form, a date-time giving its date; any
// other text (a year and month alone, a free text) as it is.
std::string event_date(std::string_view value);

// Whether a plain number can stand as a tel: URI unchanged: digits, "+" and the visual separators of RFC 3966.
bool fits_tel_uri(std::string_view number);

}  // namespace brimlet::contacts::value_forms
