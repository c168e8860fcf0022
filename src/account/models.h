#pragma once
// The account record as the web UI and every other subsystem see it, with its two server settings. Passwords are
// never part of these records: they stay in the credential store.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brimlet::account::models {

struct ServerConfig {
  std::string id;
  std::string account_id;
  std::string server_type;  // "imap" or "smtp"
  std::string host;
  std::int64_t port = 0;
  std::string security;  // "tls" or "starttls"
  std::string username;
  std::string created_at;
  std::string updated_at;
};

struct Account {
  std::string id;
  std::string email;
  std::string display_name;
  std::string provider;
  std::string auth_type;
  bool is_default = false;
  bool is_main = false;
  std::optional<std::string> avatar_url;
  std::optional<std::string> color;
  bool calendar_sync_enabled = true;
  bool contact_sync_enabled = true;
  bool mail_sync_enabled = true;
  bool todo_sync_enabled = true;
  std::int64_t sync_interval_secs = 300;
  bool has_caldav = false;
  bool has_carddav = false;
  std::string register_identity = "main";
  std::optional<ServerConfig> imap;
  std::optional<ServerConfig> smtp;
  std::string created_at;
  std::string updated_at;
};

struct CreateAccountRequest {
  std::string email, display_name;
  std::string imap_host;
  std::int64_t imap_port = 0;
  std::string imap_security, imap_username, imap_password;
  std::string smtp_host;
  std::int64_t smtp_port = 0;
  std::string smtp_security, smtp_username, smtp_password;
};

struct UpdateAccountRequest {
  std::optional<std::string> email, display_name, color;
  std::optional<bool> calendar_sync_enabled, contact_sync_enabled, mail_sync_enabled, todo_sync_enabled;
  std::optional<std::string> imap_host;
  std::optional<std::int64_t> imap_port;
  std::optional<std::string> imap_security, imap_username, imap_password;
  std::optional<std::string> smtp_host;
  std::optional<std::int64_t> smtp_port;
  std::optional<std::string> smtp_security, smtp_username, smtp_password;
};

// Every key, in field order, always present; absent values are null.
void to_json(nlohmann::ordered_json& out, const ServerConfig& server);
void to_json(nlohmann::ordered_json& out, const Account& account);

// The request readers refuse a missing required key or a wrong JSON type with a text naming the key.
std::optional<std::string> read_create_request(const nlohmann::json& in, CreateAccountRequest& out);
std::optional<std::string> read_update_request(const nlohmann::json& in, UpdateAccountRequest& out);

}  // namespace brimlet::account::models
