/*
 * Prints a SyncError as text and sorts such texts into cancelled, auth or other by searching for
 * the constants the printer uses.
 */
#include "sync/sync_error.h"

namespace brimlet::sync::provider {

std::string_view kind_name(SyncErrorKind kind) {
  switch (kind) {
    case SyncErrorKind::Connection: return "connection";
    case SyncErrorKind::Auth: return "auth";
    case SyncErrorKind::Protocol: return "protocol";
    case SyncErrorKind::Storage: return "storage";
    case SyncErrorKind::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enum, such as a cast number.
  return "connection";
}

std::string SyncError::text() const {
  std::string out;
  switch (kind) {
    // Both constants already end in a colon, so only the default branch adds one: a storage error
    // with message "x" prints as "sync.storage: x".
    case Kind::Auth:
      out = kAuthPrefix;
      break;
    case Kind::Cancelled:
      out = kCancelledPrefix;
      break;
    default:
      out = "sync.";
      out += kind_name(kind);
      out += ':';
      break;
  }
  out += ' ';
  out += message;
  return out;
}

bool is_cancelled_text(std::string_view text) { return text.find(kCancelledPrefix) != std::string_view::npos; }

bool is_auth_text(std::string_view text) { return text.find(kAuthPrefix) != std::string_view::npos; }

TextClass classify_text(std::string_view text) {
  if (is_cancelled_text(text)) return TextClass::Cancelled;
  if (is_auth_text(text)) return TextClass::Auth;
  return TextClass::Other;
}

}  // namespace brimlet::sync::provider
