#pragma once
// The keys of the contact editor's and the shared contact list's requests, declared for the argument check and the
// command reference.
#include "commands/args.h"

namespace brimlet::commands::records {

inline constexpr std::string_view kContactFields =
    "each a field: `type` and that kind's keys, every one a text and optional: phone (label, label_name, number), "
    "email (label, label_name, address), name (first_name, last_name, middle_name, prefix, suffix, nickname, "
    "phonetic_first, phonetic_last, phonetic_middle), organization (company, department, title, office_location, "
    "yomi_company), address (label, label_name, formatted, street, city, region, postcode, country, pobox), im "
    "(label, label_name, handle, protocol), event_date (label, label_name, date), relation (label, label_name, name), "
    "website (label, label_name, url), note (content), business (account_name, customer_id, government_id); e.g. "
    "{\"type\":\"email\",\"label\":\"work\",\"address\":\"ada@example.com\"}";
inline constexpr std::string_view kContactPhoto = "{\"base64\": ..., \"mime\": \"image/png\"} or [base64, mime]";

inline constexpr Param kCreateContact[] = {
    required("address_book_id", ArgType::string),
    required("display_name", ArgType::string).with_example(R"("Ada Lovelace")"),
    required("fields", ArgType::array)
        .with_note(kContactFields)
        .with_example(R"([{"type":"email","label":"work","address":"ada@example.com"}])"),
    optional("photo", ArgType::any).with_note(kContactPhoto),
    optional("label_ids", ArgType::array).of(ArgType::string),
};

inline constexpr Param kUpdateContact[] = {
    optional("display_name", ArgType::string).with_example(R"("Ada King")"),
    optional("starred", ArgType::boolean),
    optional("categories", ArgType::string),
    optional("fields", ArgType::array).with_note(kContactFields),
    optional("photo", ArgType::any).with_note(kContactPhoto),
    optional("photo_delete", ArgType::boolean),
    optional("address_book_id", ArgType::string).with_note("moves the contact to that book"),
};

inline constexpr Param kSharedContactList[] = {
    required("section", ArgType::string)
        .with_note("all, aiContacts, myFavorites, recycleBin or category")
        .with_example(R"("all")"),
    optional("category_id", ArgType::integer).with_note("with category"),
    optional("search", ArgType::string),
    optional("basic_search", ArgType::boolean),
    required("offset", ArgType::integer).with_note("rows skipped (paging)").with_example("0"),
    required("limit", ArgType::integer).with_note("rows per page").with_example("50"),
};

// A contact's mail history; the reader also takes the values in field order (an array).
inline constexpr Param kContactMail[] = {
    required("emails", ArgType::array).of(ArgType::string).with_note("the contact's addresses").with_example(R"(["ada@example.com"])"),
    optional("limit", ArgType::unsigned_integer).with_note("rows per page"),
    optional("before_date", ArgType::string).with_note("the paging cursor: the last row's date"),
    optional("before_id", ArgType::string).with_note("the paging cursor: the last row's id"),
};

}  // namespace brimlet::commands::records
