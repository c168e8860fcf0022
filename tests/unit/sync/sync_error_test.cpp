// The printed forms of the sync error and the classification of texts that carry one, bare or wrapped.
#include <gtest/gtest.h>

#include "sync/sync_error.h"

namespace brimlet::sync::provider {
namespace {

// Pins both the numeric value of each kind and the exact prefix of its text. Reordering the
// enumerators would fail the numbers; rewording a prefix would break the classification tested
// below, which works on text alone.
TEST(SyncError, KindsKeepTheirNumbersAndPrintedForms) {
  struct Case {
    SyncError error;
    int number;
    const char* printed;
  };
  // The last row shows that an empty message keeps the marker, colon and space, so the text still
  // classifies. account_stopped takes no message and prints a fixed one.
  const Case cases[] = {
      {SyncError::connection("refused"), 0, "sync.connection: refused"},
      {SyncError::auth("bad password"), 1, "sync.auth: bad password"},
      {SyncError::protocol("BAD reply"), 2, "sync.protocol: BAD reply"},
      {SyncError::storage("disk full"), 3, "sync.storage: disk full"},
      {SyncError::account_stopped(), 4, "sync.cancelled: account stopped"},
      {SyncError::auth(""), 1, "sync.auth: "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.error.kind), c.number) << c.printed;
    EXPECT_EQ(c.error.text(), c.printed);
  }
}

TEST(SyncError, TextsClassifyWhereverTheMarkerStands) {
  // The wrapped texts are built with text() and not typed out, so the two halves, printing and
  // recognising, are tested against each other.
  const std::string wrapped_auth = "error.sync.imap_sync_failed: folders: " + SyncError::auth("LOGIN refused").text();
  const std::string wrapped_cancel = "error.sync.imap_sync_failed: folders: " + SyncError::account_stopped().text();
  struct Case {
    std::string text;
    TextClass expected;
  };
  const Case cases[] = {
      {wrapped_auth, TextClass::Auth},
      {wrapped_cancel, TextClass::Cancelled},
      {"error.sync.imap_sync_failed: messages: " + SyncError::storage("locked").text(), TextClass::Other},
      // Both markers: the account was stopped, which wins over asking for a new sign-in.
      {wrapped_auth + " then " + SyncError::account_stopped().text(), TextClass::Cancelled},
      {"sync.auth failed without the colon", TextClass::Other},
      {"SYNC.AUTH: upper case is another text", TextClass::Other},
      {"", TextClass::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_text(c.text), c.expected) << c.text;
    // The shortcut has to agree with classify_text in every row, also where both markers stand in
    // one text.
    EXPECT_EQ(is_cancelled_text(c.text), c.expected == TextClass::Cancelled) << c.text;
  }
  EXPECT_TRUE(is_auth_text(wrapped_auth));
}

}  // namespace
}  // namespace brimlet::sync::provider
