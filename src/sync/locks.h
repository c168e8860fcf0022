#pragma once
// Process-wide coordination of an account's background work, reachable with nothing but ids: one cancellation
// token per account (stopping the account cancels it, reviving the account renews it), one async mutex per
// account and lock name, and one per account and folder. Entries are made on first request and kept until the
// process ends; the registries are locked only for the lookup, never while a caller holds or awaits a mutex.
#include <memory>
#include <string_view>
#include <vector>

#include "rt/cancellation.h"
#include "rt/mutex.h"

namespace brimlet::sync::locks {

// The lock names in use; a folder lock is taken after the account's "mail" lock on the paths that take both, and
// after "imap-folders" on the folder catalogue paths.
inline constexpr std::string_view kMail = "mail";
inline constexpr std::string_view kCalendar = "calendar";
inline constexpr std::string_view kContacts = "contacts";
inline constexpr std::string_view kImapFolders = "imap-folders";
inline constexpr std::string_view kImapDraftPush = "imap-draft-push";
inline constexpr std::string_view kGmailDraftPush = "gmail-draft-push";

// The account's current token (a clone sharing its state), created live on first request. A cancelled token
// stays in place, cancelled, until the account's token is renewed.
rt::CancellationToken account_cancel_token(std::string_view account_id);

// Stores a fresh live token for the account and returns it. The old one is dropped without being cancelled: work
// holding a clone of it keeps whatever state it had.
rt::CancellationToken renew_account_cancel_token(std::string_view account_id);

// The shared mutex of (account, lock name). The caller awaits its lock and holds the guard for its work.
std::shared_ptr<rt::Mutex> domain_sync_lock(std::string_view account_id, std::string_view lock_name);

// The account's calendar and contacts pass locks: the passes that ask the account's DAV server.
std::vector<std::shared_ptr<rt::Mutex>> dav_pass_locks(std::string_view account_id);

// The shared mutex of (account, folder id).
std::shared_ptr<rt::Mutex> folder_sync_lock(std::string_view account_id, std::string_view folder_id);

}  // namespace brimlet::sync::locks
