#pragma once
// The error of the mail synchronisation paths, in the form the pool's users and the IDLE loop read it. The sync
// orchestration owns this type; until it is built it stands here, so that its users already speak the final form
// ("sync.<kind>: <message>").
#include <string>
#include <string_view>
#include <utility>

namespace brimlet::mail::imap_pool {

struct SyncError {
  enum class Kind { connection, authentication, protocol, storage, cancelled };

  Kind kind = Kind::connection;
  std::string message;

  static SyncError cancelled(std::string message) { return {Kind::cancelled, std::move(message)}; }

  std::string text() const {
    std::string_view prefix;
    switch (kind) {
      case Kind::connection: prefix = "sync.connection: "; break;
      case Kind::authentication: prefix = "sync.auth: "; break;
      case Kind::protocol: prefix = "sync.protocol: "; break;
      case Kind::storage: prefix = "sync.storage: "; break;
      case Kind::cancelled: prefix = "sync.cancelled: "; break;
    }
    return std::string(prefix) + message;
  }
};

}  // namespace brimlet::mail::imap_pool
