/*
 * Checks that the path was granted, collects the chosen contacts as vCards, writes them joined
 * into one file on a blocking thread, and answers with how many were exported and skipped. The
 * grant is spent only after the write has succeeded.
 */
#include "commands/contacts/vcf_export_cmd.h"


#include <nlohmann/json.hpp>

#include <filesystem>

#include "commands/mail/compose_grants.h"
#include "contacts/vcf_export.h"
#include "logging/log.h"
#include "rt/blocking.h"
#include "user_files/user_file.h"

namespace brimlet::commands::contacts {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
using error::IpcError;
}  // namespace

asio::awaitable<std::expected<nlohmann::ordered_json, IpcError>> export_contacts_to_vcf(
    db::pool::PoolHandle pool, std::vector<std::string> account_ids, std::vector<std::string> contact_ids,
    std::string file_path) {
  logging::debug(kTarget, "[IPC export_contacts_to_vcf] accounts={} contacts={} path={}", account_ids.size(),
                 contact_ids.size(), file_path);
  // Contact data goes only where the user chose to save it, never to a path the page made up.
  if (file_path.find('\0') != std::string::npos || !mail::is_save_path_granted(std::filesystem::path(file_path))) {
    // A NUL is refused too, because file calls taking C strings stop at it and could open another
    // path than the one checked.
    logging::warn(kTarget, "[contacts/export] refused, the path was not chosen in a save panel");
    co_return std::unexpected(IpcError::validation("error.file.write_failed"));
  }
  auto collected = co_await brimlet::contacts::vcf_export::collect_contacts_vcards(pool, std::move(account_ids),
                                                                                  std::move(contact_ids));
  if (!collected) {
    // The collector's error is one text holding a message key and perhaps a detail; a missing
    // detail becomes an empty one.
    auto keyed = error::split_keyed_message(collected.error());
    co_return std::unexpected(IpcError::internal_with_detail(std::move(keyed.key), keyed.detail.value_or("")));
  }
  // With no cards nothing is written: no empty file appears, the grant is not spent, and the
  // answer is still a success with exported 0.
  const std::uint64_t exported = collected->cards.size();
  if (exported > 0) {
    // The job owns its copy of the path and the joined text, so it shares nothing with this
    // coroutine while it runs.
    auto work = [path = file_path, text = brimlet::contacts::vcf_export::join_cards(collected->cards)] {
      return user_files::write_user_file(std::filesystem::path(path), text);
    };
    auto written = co_await rt::spawn_blocking(std::move(work));
    // A refusal by the writer is answered like an ungranted path, its reason going only to the
    // log; other failures carry their detail to the caller.
    if (!written && written.error().refused) {
      logging::warn(kTarget, "[contacts/export] refused, {}", written.error().text);
      co_return std::unexpected(IpcError::validation("error.file.write_failed"));
    }
    if (!written) {
      co_return std::unexpected(IpcError::internal_with_detail("error.file.write_failed", written.error().text));
    }
    mail::consume_save_grant(std::filesystem::path(file_path));
    mail::note_saved_file(std::filesystem::path(file_path));
  }
  // Ten contacts requested and eight cards collected gives exported 8, skipped 2.
  logging::info(kTarget, "[contacts/export] exported={} skipped={}", exported, collected->requested - exported);
  co_return nlohmann::ordered_json{{"exported", exported}, {"skipped", collected->requested - exported}};
}

}  // namespace brimlet::commands::contacts
