#pragma once
// A store test whose Gmail account "gacc" talks to one fake backend started for the whole suite: the fake's own
// variables and the Google API bases a suite names set for this process, and the account's token sealed under the
// suite's machine key as the token store keeps it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "account/credential.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "unit/mail/mail_fixture.h"

namespace brimlet::testing {

class GoogleFakeStoreTest : public brimlet::test::MailStoreTest {
 protected:
  // `apis`: variable → path under the fake's origin, e.g. BRIMLET_GOOGLE_CALENDAR_URL → /google/calendar/v3.
  static void start_suite_fake(const std::string& machine, const std::map<std::string, std::string>& apis = {}) {
    fake_ = new FakeZeph();
    if (!apis.empty()) ::setenv("SSL_CERT_FILE", fake_->ca_file().c_str(), 1);
    for (const auto& [name, path] : apis) ::setenv(name.c_str(), (fake_->origin() + path).c_str(), 1);
    for (const auto& [name, value] : fake_->environment()) ::setenv(name.c_str(), value.c_str(), 1);
    account::credential::testing::reset_key_for_tests(machine);
    // The token renewal runs its backend calls on the process runtime.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  static FakeZeph& fake() { return *fake_; }

  // The account's Gmail API token, replacing any stored one (callers wrap it in ASSERT_NO_FATAL_FAILURE).
  void store_token(const std::string& access) {
    auto sealed = account::credential::encrypt(access);
    ASSERT_TRUE(sealed) << "the token could not be sealed";
    brimlet::test::exec(pool, "DELETE FROM oauth_tokens WHERE account_id = 'gacc'");
    brimlet::test::exec(pool,
                        "INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, token_type, "
                        "expires_at, created_at, updated_at) VALUES ('gtok', 'gacc', 'gmail_api', 'google', '" +
                            *sealed + "', 'Bearer', '2099-01-01T00:00:00Z', 't', 't')");
  }

 private:
  static inline FakeZeph* fake_ = nullptr;
};

}  // namespace brimlet::testing
