#pragma once
// The argument record of the contact history commands, read from an object (other keys ignored) or from an array
// holding the fields in their order, of which trailing optional ones may be left out. The record applies no
// defaults: the commands bound the page size and compare the cursor.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>

#include "mail/contact_history/contact_history.h"

namespace brimlet::commands::contacts {

std::expected<brimlet::mail::contact_history::ContactMailRequest, std::string> read_contact_mail_request(
    const nlohmann::json& value);

}  // namespace brimlet::commands::contacts
