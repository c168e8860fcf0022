#include "contacts/google_sync.h"

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>

#include "gmail/contacts/client.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::google_sync {
namespace {

struct Installed {
  std::mutex mutex;
  SyncAll sync_all;
  CreateLabel create_label;
  RenameLabel rename_label;
  DeleteLabel delete_label;
  ModifyGroupMembers modify_members;
};

gmail::GmailError labels_unavailable() {
  return gmail::GmailError::of(gmail::GmailError::Kind::service_disabled, "google contact labels unavailable");
}
Installed& installed() {
  static auto* i = new Installed;  // never destroyed: detached pushes may still call it at exit
  return *i;
}

struct Script {
  bool cjk = false, mixed = false;
};
// Whether a part holds CJK characters, and whether it also holds letters of another script.
Script script_of(std::string_view text) {
  Script s;
  bool other_letters = false;
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(text.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) continue;
    if (is_cjk_char(static_cast<char32_t>(c))) {
      s.cjk = true;
    } else if (u_isUAlphabetic(c)) {
      other_letters = true;
    }
  }
  s.mixed = s.cjk && other_letters;
  return s;
}

std::string name_of(const fields::Name& name) {
  auto trim = [](const fields::Opt& v) {
    return v ? std::string(mime_parser::mail::trim_unicode_ws(*v)) : std::string();
  };
  const std::string p = trim(name.prefix), g = trim(name.first_name), m = trim(name.middle_name),
                    f = trim(name.last_name), x = trim(name.suffix);
  bool any_cjk = false, mixed = false;
  for (const std::string* part : {&f, &g, &m}) {
    const Script s = script_of(*part);
    if (s.mixed) {
      mixed = true;
      break;
    }
    any_cjk = any_cjk || s.cjk;
  }
  if (!mixed && any_cjk) return f + m + g + x + p;
  std::string out;
  for (const std::string* part : {&p, &g, &m, &f, &x}) {
    if (part->empty()) continue;
    if (!out.empty()) out += ' ';
    out += *part;
  }
  return out;
}

}  // namespace

bool is_cjk_char(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xA960 && c <= 0xA97F) ||
         (c >= 0xAC00 && c <= 0xD7FF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) ||
         (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0x2E80 && c <= 0x2FDF) || c == 0x3005 || c == 0x3007 ||
         (c >= 0x3021 && c <= 0x3029) || (c >= 0x3038 && c <= 0x303B) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

std::string derive_gmail_display_name(const std::vector<fields::ContactFieldInput>& fields, std::string_view fallback) {
  for (const auto& field : fields) {
    const auto* name = std::get_if<fields::Name>(&field);
    if (name == nullptr) continue;
    std::string out = name_of(*name);
    if (!out.empty()) return out;
  }
  return std::string(fallback);
}

asio::awaitable<std::expected<SyncCounts, std::string>> sync_all(db::pool::PoolHandle pool, platform::AppHandle app,
                                                                 std::string account_id, rt::CancellationToken token) {
  SyncAll body;
  {
    std::lock_guard lock(installed().mutex);
    body = installed().sync_all;
  }
  if (!body) co_return std::unexpected(std::string("error.contacts.unavailable: google contact sync"));
  auto done = co_await body(std::move(pool), std::move(app), std::move(account_id), std::move(token));
  co_return done;
}

asio::awaitable<std::expected<CreatedLabel, gmail::GmailError>> create_label(db::pool::PoolHandle pool,
                                                                             std::string account_id, std::string name) {
  CreateLabel body;
  {
    std::lock_guard lock(installed().mutex);
    body = installed().create_label;
  }
  if (!body) co_return std::unexpected(gmail::GmailError::of(gmail::GmailError::Kind::service_disabled,
                                                             "google contact labels unavailable"));
  auto done = co_await body(std::move(pool), std::move(account_id), std::move(name));
  co_return done;
}

bool is_duplicate_group_name(const gmail::GmailError& error) {
  return gmail::contacts::client::is_duplicate_group_name(error);
}

void install_sync_all(SyncAll body) {
  std::lock_guard lock(installed().mutex);
  installed().sync_all = std::move(body);
}
void install_create_label(CreateLabel body) {
  std::lock_guard lock(installed().mutex);
  installed().create_label = std::move(body);
}

std::vector<std::string> resolve_groups_to_names(const std::vector<std::string>& resource_names,
                                                 const std::vector<std::pair<std::string, std::string>>& labels) {
  std::vector<std::string> out;
  for (const auto& id : resource_names) {
    for (const auto& [resource, name] : labels) {
      if (resource == id) {
        out.push_back(name);
        break;
      }
    }
  }
  return out;
}

asio::awaitable<std::expected<std::string, gmail::GmailError>> rename_label(db::pool::PoolHandle pool,
                                                                            std::string account_id,
                                                                            std::string label_id, std::string name) {
  RenameLabel body;
  {
    std::lock_guard lock(installed().mutex);
    body = installed().rename_label;
  }
  if (!body) co_return std::unexpected(labels_unavailable());
  auto done = co_await body(std::move(pool), std::move(account_id), std::move(label_id), std::move(name));
  co_return done;
}

asio::awaitable<std::expected<void, gmail::GmailError>> delete_label(db::pool::PoolHandle pool, std::string account_id,
                                                                     std::string label_id, bool delete_contacts) {
  DeleteLabel body;
  {
    std::lock_guard lock(installed().mutex);
    body = installed().delete_label;
  }
  if (!body) co_return std::unexpected(labels_unavailable());
  auto done = co_await body(std::move(pool), std::move(account_id), std::move(label_id), delete_contacts);
  co_return done;
}

asio::awaitable<std::expected<std::string, gmail::GmailError>> modify_contact_group_members(
    db::pool::PoolHandle pool, std::string account_id, std::string group, std::vector<std::string> add,
    std::vector<std::string> remove) {
  ModifyGroupMembers body;
  {
    std::lock_guard lock(installed().mutex);
    body = installed().modify_members;
  }
  if (!body) co_return std::unexpected(labels_unavailable());
  auto done = co_await body(std::move(pool), std::move(account_id), std::move(group), std::move(add), std::move(remove));
  co_return done;
}

void install_label_writes(RenameLabel rename, DeleteLabel remove, ModifyGroupMembers modify) {
  std::lock_guard lock(installed().mutex);
  installed().rename_label = std::move(rename);
  installed().delete_label = std::move(remove);
  installed().modify_members = std::move(modify);
}

std::vector<std::string> resolve_names_to_groups(const std::vector<std::string>& names,
                                                 const std::vector<std::pair<std::string, std::string>>& labels) {
  std::vector<std::string> out;
  for (const auto& wanted : names) {
    for (const auto& [resource, name] : labels) {
      if (name == wanted) out.push_back(resource);
    }
  }
  return out;
}

MembershipDiff diff_membership(const std::vector<std::string>& current, const std::vector<std::string>& requested) {
  const std::set<std::string> now(current.begin(), current.end());
  const std::set<std::string> wanted(requested.begin(), requested.end());
  MembershipDiff out;
  std::set_difference(wanted.begin(), wanted.end(), now.begin(), now.end(), std::back_inserter(out.add));
  std::set_difference(now.begin(), now.end(), wanted.begin(), wanted.end(), std::back_inserter(out.remove));
  return out;
}

std::expected<void, gmail::GmailError> ensure_members_found(std::string_view answer, std::string_view group) {
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (!parsed.is_object()) return {};
  const auto it = parsed.find("notFoundResourceNames");
  if (it == parsed.end() || !it->is_array() || it->empty()) return {};
  std::string names = "[";
  for (const auto& n : *it) {
    if (names.size() > 1) names += ", ";
    names += "\"" + (n.is_string() ? n.get<std::string>() : n.dump()) + "\"";
  }
  names += "]";
  return std::unexpected(gmail::GmailError::of(gmail::GmailError::Kind::not_found,
                                               "members:modify 대상 연락처가 서버에 없음: group=" + std::string(group) + " " + names));
}

}  // namespace brimlet::contacts::google_sync
