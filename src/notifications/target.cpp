/*
 * Serialises a click target to JSON text and derives a stable notice id from that same text.
 * TargetWriter fills an ordered object for the visited alternative, target_json_text dumps it, and
 * notification_id hashes the dump with SipHash and keeps 31 bits. Equal targets therefore get
 * equal ids, while a null target gets 0.
 */
#include "notifications/target.h"

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>

#include "logging/log.h"

namespace brimlet::notifications {
namespace {

constexpr std::string_view kTargetLog = "brimlet_desktop_lib::notifications::target";

// The insertion order of the keys is kept by ordered_json and so is part of the hashed text:
// reordering or renaming a key changes the ids of that kind of target.
struct TargetWriter {
  nlohmann::ordered_json& out;
  void operator()(const MailTarget& t) const {
    out["domain"] = "mail";
    out["account_id"] = t.account_id;
    out["message_id"] = t.message_id;
    out["thread_id"] = t.thread_id;
    out["mailbox_id"] = t.mailbox_id;
  }
  void operator()(const MailSummaryTarget& t) const {
    out["domain"] = "mail_summary";
    out["account_id"] = t.account_id;
    out["mailbox_id"] = t.mailbox_id;
  }
  void operator()(const CalendarTarget& t) const {
    out["domain"] = "calendar";
    out["account_id"] = t.account_id;
    out["event_uid"] = t.event_uid;
    out["instance_begin"] = t.instance_begin;
    out["alarm_time"] = t.alarm_time;
  }
  void operator()(const TodoTarget& t) const {
    out["domain"] = "todo";
    out["account_id"] = t.account_id;
    out["todo_uid"] = t.todo_uid;
    out["alarm_time"] = t.alarm_time;
  }
};

// SipHash with one compression and three finalisation rounds under the all-zero key, as OpenSSL computes it.
std::optional<std::uint64_t> siphash_1_3_zero_key(const std::string& bytes) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) return std::nullopt;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::optional<std::uint64_t> result;
  if (ctx != nullptr) {
    std::array<unsigned char, 16> key{};
    // The parameter array below stores pointers to these variables, so they must stay alive until
    // EVP_MAC_init has read them.
    unsigned int c_rounds = 1, d_rounds = 3;
    std::size_t size = 8;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    std::array<unsigned char, 8> digest{};
    std::size_t written = 0;
    if (EVP_MAC_init(ctx, key.data(), key.size(), params) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
        EVP_MAC_final(ctx, digest.data(), &written, digest.size()) == 1 && written == 8) {
      std::uint64_t value = 0;
      // Assembles the digest little-endian whatever the host's byte order: first bytes 01 02
      // followed by zeros give 0x0201, which is 513.
      for (std::size_t i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
      result = value;
    }
    EVP_MAC_CTX_free(ctx);
  }
  EVP_MAC_free(mac);
  return result;
}

}  // namespace

std::string target_json_text(const NotificationTarget& target) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  std::visit(TargetWriter{out}, target);
  try {
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return {};  // text that is not UTF-8 cannot be written; the notice goes without a usable target
  }
}

std::int32_t notification_id_for_text(const std::string& text) {
  std::string bytes = text;
  // 0xFF cannot occur in UTF-8 text, so it marks the end of the string; it is part of the hash
  // input, and dropping it would change the ids.
  bytes.push_back(static_cast<char>(0xFF));
  auto hash = siphash_1_3_zero_key(bytes);
  if (!hash) {
    logging::warn(kTargetLog, "[notifications] SipHash 사용 불가 — id 0");
    return 0;
  }
  // Clearing bit 31 keeps the id non-negative: low bits 0xFFFFFFFF become 0x7FFFFFFF, which is
  // 2147483647.
  return static_cast<std::int32_t>(*hash & 0x7FFFFFFFULL);
}

std::int32_t notification_id(const NotificationTarget* target) {
  if (target == nullptr) return 0;
  return notification_id_for_text(target_json_text(*target));
}

}  // namespace brimlet::notifications
