#pragma once
// The error of every mail synchronisation path. Callers decide on its printed form ("sync.<kind>: <message>"),
// often after it was wrapped into a keyed message, so the two texts they test for are constants here and the
// classifiers look for them anywhere in a text, not only at its start.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace brimlet::sync::provider {

// What every classifier tests error texts against; the printer uses the same constants.
inline constexpr std::string_view kAuthPrefix = "sync.auth:";
inline constexpr std::string_view kCancelledPrefix = "sync.cancelled:";
// The message of the cancellation that ends the work of a stopped account.
inline constexpr std::string_view kAccountStopped = "account stopped";

// The numbers are part of the type: stored and compared by callers.
enum class SyncErrorKind : std::uint8_t { Connection = 0, Auth = 1, Protocol = 2, Storage = 3, Cancelled = 4 };

struct SyncError {
  using Kind = SyncErrorKind;

  Kind kind = Kind::Connection;
  std::string message;

  static SyncError connection(std::string message) { return {Kind::Connection, std::move(message)}; }
  static SyncError auth(std::string message) { return {Kind::Auth, std::move(message)}; }
  static SyncError protocol(std::string message) { return {Kind::Protocol, std::move(message)}; }
  static SyncError storage(std::string message) { return {Kind::Storage, std::move(message)}; }
  static SyncError cancelled(std::string message) { return {Kind::Cancelled, std::move(message)}; }
  // "sync.cancelled: account stopped"
  static SyncError account_stopped() { return cancelled(std::string(kAccountStopped)); }

  // The printed form: "sync.", the kind in lower case, ": ", the message.
  std::string text() const;

  bool operator==(const SyncError&) const = default;
};

// "connection", "auth", "protocol", "storage" or "cancelled".
std::string_view kind_name(SyncErrorKind kind);

// A text holding "sync.cancelled:" anywhere: the account was stopped; never reported to the user.
bool is_cancelled_text(std::string_view text);
// A text holding "sync.auth:" anywhere: the account needs to sign in again.
bool is_auth_text(std::string_view text);

enum class TextClass : std::uint8_t { Other, Auth, Cancelled };
// Cancellation wins over an authentication failure when a text holds both.
TextClass classify_text(std::string_view text);

}  // namespace brimlet::sync::provider
