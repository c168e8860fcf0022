#include "commands/contacts/vcf_export_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "account/ids.h"
#include "commands/mail/compose_grants.h"
#include "contacts/vcf_export.h"
#include "logging/log.h"
#include "rt/blocking.h"

namespace brimlet::commands::contacts {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::contacts";
using error::IpcError;
}  // namespace

std::expected<void, std::string> write_beside_and_rename(const std::string& path, std::string_view bytes) {
  const std::string temp = path + "." + account::new_uuid_v4() + ".partial";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return std::unexpected(std::string(std::strerror(err)));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  return {};
}

asio::awaitable<std::expected<nlohmann::ordered_json, IpcError>> export_contacts_to_vcf(
    db::pool::PoolHandle pool, std::vector<std::string> account_ids, std::vector<std::string> contact_ids,
    std::string file_path) {
  logging::debug(kTarget, "[IPC export_contacts_to_vcf] accounts={} contacts={} path={}", account_ids.size(),
                 contact_ids.size(), file_path);
  // Contact data goes only where the user chose to save it, never to a path the page made up.
  if (file_path.find('\0') != std::string::npos || !mail::is_save_path_granted(std::filesystem::path(file_path))) {
    logging::warn(kTarget, "[contacts/export] refused, the path was not chosen in a save panel");
    co_return std::unexpected(IpcError::validation("error.file.write_failed"));
  }
  auto collected = co_await brimlet::contacts::vcf_export::collect_contacts_vcards(pool, std::move(account_ids),
                                                                                  std::move(contact_ids));
  if (!collected) {
    auto keyed = error::split_keyed_message(collected.error());
    co_return std::unexpected(IpcError::internal_with_detail(std::move(keyed.key), keyed.detail.value_or("")));
  }
  const std::uint64_t exported = collected->cards.size();
  if (exported > 0) {
    auto work = [path = file_path, text = brimlet::contacts::vcf_export::join_cards(collected->cards)] {
      return write_beside_and_rename(path, text);
    };
    auto written = co_await rt::spawn_blocking(std::move(work));
    if (!written) co_return std::unexpected(IpcError::internal_with_detail("error.file.write_failed", written.error()));
    mail::note_saved_file(std::filesystem::path(file_path));
  }
  logging::info(kTarget, "[contacts/export] exported={} skipped={}", exported, collected->requested - exported);
  co_return nlohmann::ordered_json{{"exported", exported}, {"skipped", collected->requested - exported}};
}

}  // namespace brimlet::commands::contacts
