// Which redirects a document request follows.
#include <gtest/gtest.h>

#include "account/autodiscover/redirect_policy.h"

namespace brimlet::account::autodiscover {
namespace {

// The count is compared with a limit: 1 and 2 let the same target through, 3 refuses it.
struct RedirectCase {
  std::size_t requested;
  const char* target;
  const char* refusal;  // nullptr: followed
};

TEST(RedirectPolicy, Table) {
  const RedirectCase cases[] = {
      {1, "https://mail.example.com/config.xml", nullptr},
      {2, "https://mail.example.com/config.xml", nullptr},
      {3, "https://mail.example.com/config.xml", "redirect 횟수 초과"},
      {1, "http://mail.example.com/config.xml", "https 전용 — 다운그레이드 차단"},
      {1, "ftp://mail.example.com/config.xml", "https 전용 — 다운그레이드 차단"},
      {1, "HTTPS://mail.example.com/", nullptr},  // the parser normalises the scheme's case
      {1, "https://10.1.2.3/", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://172.16.0.1/", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://172.31.255.255/", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://172.32.0.1/", nullptr},
      {1, "https://192.168.1.1:8443/", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://127.0.0.1/", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://169.254.169.254/latest", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://0.0.0.0/", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://[::1]/", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://[::]/", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://[fd12::1]/", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://[fe80::1]/", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://[::ffff:10.0.0.1]/", "사설/루프백 주소 리다이렉트 차단"},
      {1, "https://[2001:db8::1]/", nullptr},
      {1, "https://93.184.216.34/", nullptr},
      {1, "https://localhost/", nullptr},  // names are not resolved
  };
  for (const auto& c : cases) {
    // The refusal texts are compared whole, so rewording one in the policy means changing this
    // table as well.
    auto refusal = redirect_refusal(c.requested, c.target);
    if (c.refusal == nullptr) {
      EXPECT_FALSE(refusal) << c.target << " after " << c.requested << ": " << refusal.value_or("");
    } else {
      // The fallback text turns a wrongly followed redirect into a readable mismatch;
      // dereferencing an empty optional here would be undefined.
      EXPECT_EQ(refusal.value_or("(followed)"), c.refusal) << c.target << " after " << c.requested;
    }
  }
}

}  // namespace
}  // namespace brimlet::account::autodiscover
