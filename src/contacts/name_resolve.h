#pragma once
// Names for the addresses in a recipient field: every local directory in a fixed order (organisation chart,
// shared company book, personal contacts, learned suggestions), then, for addresses of the account's own mail
// domain still without one, the company directory, at most ten lookups per call. Never fails: an address
// nobody names is left out.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contacts/company_recipients.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::contacts::name_resolve {

class CompanyRecipientLookup {
 public:
  virtual ~CompanyRecipientLookup() = default;
  virtual asio::awaitable<std::expected<std::vector<company_recipients::CompanyRecipient>, error::IpcError>> lookup(
      db::pool::PoolHandle pool, std::string account_id, std::string email) = 0;
};

class ZephCompanyRecipientLookup final : public CompanyRecipientLookup {
 public:
  explicit ZephCompanyRecipientLookup(mail::mailbox_api::Context ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<std::expected<std::vector<company_recipients::CompanyRecipient>, error::IpcError>> lookup(
      db::pool::PoolHandle pool, std::string account_id, std::string email) override;

 private:
  mail::mailbox_api::Context ctx_;
};

inline constexpr std::size_t kMaxAddresses = 50;
inline constexpr std::size_t kMaxServerLookups = 10;

std::optional<std::string> non_blank(const std::optional<std::string>& text);
// The lowered part of the account's address from its last at sign; none without one.
std::optional<std::string> own_domain_suffix(std::string_view account_email);
// The directory entry that names the address: the same address, a name that is neither blank nor the address.
std::optional<std::string> company_name_for(std::string_view email,
                                            const std::vector<company_recipients::CompanyRecipient>& entries);

asio::awaitable<std::optional<std::string>> resolve_display_name(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string email);
asio::awaitable<std::vector<std::pair<std::string, std::string>>> resolve_display_names(
    CompanyRecipientLookup& lookup, db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> emails);

}  // namespace brimlet::contacts::name_resolve
