#pragma once
// The database of a program instance run in a Sandbox, opened by the test as the program opens it.
#include <chrono>
#include <optional>
#include <string>

#include "db/pool.h"
#include "db/sqlite.h"
#include "support/app_sandbox.h"

namespace brimlet::testing {

// A connection of its own to the instance's database, keyed from the configuration's salt and the sandbox's
// machine. `busy_timeout`: how long a statement waits for a running instance's write.
db::Connection open_app_db(const Sandbox& sandbox, std::optional<std::chrono::milliseconds> busy_timeout = std::nullopt);

// A pool over the instance's database, keyed the same way, for tests that call the store's own functions.
db::pool::PoolHandle open_app_pool(const Sandbox& sandbox);

// The first column of the first row as text, "<none>" without a row, "error: ..." when the statement fails.
std::string scalar(db::Connection& conn, const std::string& sql);

// A main account (id "main-id") whose provisioning configuration allows sub accounts, as the sign-in flows leave
// it: the precondition of adding an IMAP account with add_account.
void write_main_account(const Sandbox& sandbox);

}  // namespace brimlet::testing
