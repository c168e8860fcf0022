#pragma once
// A private network and mount namespace for tests that must meet the real resolver and real sockets without the
// machine's network: the test runs itself again in a fresh namespace (fork, unshare, exec with its own filter),
// whose loopback then carries the addresses it asks for, with /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf
// bound over (names come from a responder on 127.0.0.1:53). Nothing of it reaches the machine's own namespaces.
#include <filesystem>
#include <string>
#include <vector>

namespace brimlet::testing {

// Whether this process is the run inside the namespace.
bool inside_private_network();

struct NamespaceRun {
  bool unavailable = false;  // no namespace could be made here
  std::string reason;        // why, for the skip message
  int exit_code = 0;         // the inner run's exit code
};

// Runs the current test again inside a fresh network and mount namespace and waits for it.
NamespaceRun rerun_current_test_in_private_network();

// Inside: brings lo up with `addresses` (IPv4 and IPv6 texts) besides 127.0.0.1 and ::1, and binds the name
// service files over /etc (only "localhost" in hosts; the resolver asks 127.0.0.1). The files live in `folder`.
// An empty text when done, else what failed.
std::string set_up_private_network(const std::vector<std::string>& addresses, const std::filesystem::path& folder);

}  // namespace brimlet::testing

// The start of a test that runs in the namespace: outside, it reruns the test there (skipping, with the reason,
// where no namespace can be made) and ends; inside, the test's body follows.
#define BRIMLET_RUN_IN_PRIVATE_NETWORK()                                                                  \
  do {                                                                                                    \
    if (!::brimlet::testing::inside_private_network()) {                                                  \
      const auto brimlet_netns_run = ::brimlet::testing::rerun_current_test_in_private_network();         \
      if (brimlet_netns_run.unavailable) {                                                                \
        GTEST_SKIP() << "no private network namespace here: " << brimlet_netns_run.reason;              \
      }                                                                                                   \
      EXPECT_EQ(brimlet_netns_run.exit_code, 0) << "the run inside the private network failed (above)"; \
      return;                                                                                             \
    }                                                                                                     \
  } while (false)
