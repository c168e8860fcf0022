#pragma once
// One async mutex per account, shared by all of its services: renewals and forced expiries of an account run one
// at a time, accounts never wait for each other. Entries live until the account's tokens are revoked.
#include <memory>
#include <string>

#include "rt/mutex.h"

namespace brimlet::auth::oauth2 {

std::shared_ptr<rt::Mutex> get_refresh_lock(const std::string& account_id);
void forget_refresh_lock(const std::string& account_id);
// Whether the account has an entry (diagnostics and tests).
bool has_refresh_lock(const std::string& account_id);

}  // namespace brimlet::auth::oauth2
