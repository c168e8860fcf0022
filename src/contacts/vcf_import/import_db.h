#pragma once
// The insert loops of the .vcf import: every prepared card becomes a new dirty contact under fresh ids (the card's
// own UID is not used, so a second import of the same file makes copies). A CardDAV contact carries its future
// resource URL and the vCard it will be PUT as; a Google contact carries its label seed and a photo shrunk for
// the Google push.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "contacts/vcf_import/label_plan.h"
#include "contacts/vcf_import/prepare.h"
#include "db/pool.h"

namespace brimlet::contacts::vcf_import {

struct Counts {
  std::uint64_t total = 0, succeeded = 0, failed = 0, no_content = 0;
};

struct ImportedContact {
  std::string contact_id, uid, resource_url, vcard;
};

struct CardDavImport {
  std::vector<ImportedContact> contacts;
  Counts counts;
};

// "contact:<book id>:<uid>"
std::string contact_push_key(std::string_view address_book_id, std::string_view uid);
// The collection URL ("/" ensured) + uid + ".vcf", made absolute against the DAV base URL.
std::string contact_resource_url(std::string_view dav_base_url, std::string_view book_url, std::string_view uid);

asio::awaitable<CardDavImport> import_vcards_into_db(db::pool::PoolHandle pool, std::string account_id,
                                                     std::string address_book_id, std::string dav_base_url,
                                                     std::string book_url, Prepared prepared);

using PhotoShrink = std::function<asio::awaitable<std::optional<vcard::PhotoBytes>>(vcard::PhotoBytes)>;
struct GmailImport {
  std::vector<std::string> contact_ids;
  Counts counts;
};
asio::awaitable<GmailImport> import_prepared_into_db_gmail(db::pool::PoolHandle pool, std::string account_id,
                                                           std::string address_book_id, Prepared prepared,
                                                           LabelPlan plan, PhotoShrink shrink);

}  // namespace brimlet::contacts::vcf_import
