#pragma once
// The .vcf import: the file read and the book's owner checked before any card is parsed, every card stored as a
// new dirty contact, and the server writes left to background work (a CardDAV PUT per contact in file order, then
// a contact pass; or the Google push). Answers as soon as the rows exist.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "contacts/vcf_import/import_db.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::commands::contacts {

struct ImportServices {
  db::pool::PoolHandle pool;
  platform::AppHandle app;
  brimlet::contacts::vcf_import::PhotoFetch fetch_photo;  // empty: the guarded photo client
};

asio::awaitable<std::expected<brimlet::contacts::vcf_import::Counts, error::IpcError>> import_contacts_from_vcf(
    ImportServices services, std::string account_id, std::string address_book_id, std::string file_path);

asio::awaitable<brimlet::contacts::vcf_import::LabelPlan> ensure_import_labels(db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              std::vector<std::string> wanted);

}  // namespace brimlet::commands::contacts
