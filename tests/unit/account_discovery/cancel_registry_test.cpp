// The registry of running discoveries: a newer run under the same id takes over, and the end of an older run
// leaves the newer one cancellable.
#include <gtest/gtest.h>

#include <memory>

#include "account/autodiscover/cancel_registry.h"

namespace brimlet::account::autodiscover {
namespace {

TEST(DiscoveryCancelRegistry, NewerRunSurvivesTheOlderRunsGuard) {
  auto registry = std::make_shared<DiscoveryCancelRegistry>();
  rt::CancellationToken older, newer;
  auto first = registry->register_run("form", older);
  EXPECT_FALSE(first.replaced_older);
  std::optional<DiscoveryCancelGuard> older_guard;
  older_guard.emplace(registry, "form", first.ticket);

  auto second = registry->register_run("form", newer);
  EXPECT_TRUE(second.replaced_older);
  EXPECT_TRUE(older.is_cancelled());
  EXPECT_FALSE(newer.is_cancelled());

  older_guard.reset();  // the older command ends after the newer one started
  ASSERT_TRUE(registry->contains("form"));
  auto taken = registry->take("form");
  ASSERT_TRUE(taken);
  taken->cancel();
  EXPECT_TRUE(newer.is_cancelled());
}

TEST(DiscoveryCancelRegistry, GuardRemovesItsOwnEntryWithoutCancelling) {
  auto registry = std::make_shared<DiscoveryCancelRegistry>();
  rt::CancellationToken token;
  {
    auto registered = registry->register_run("a", token);
    DiscoveryCancelGuard guard(registry, "a", registered.ticket);
    EXPECT_TRUE(registry->contains("a"));
  }
  EXPECT_FALSE(registry->contains("a"));
  EXPECT_FALSE(token.is_cancelled());
  EXPECT_FALSE(registry->take("a"));  // cancelling a finished id finds nothing
}

TEST(DiscoveryCancelRegistry, IdsAreIndependent) {
  DiscoveryCancelRegistry registry;
  rt::CancellationToken a, b;
  registry.register_run("a", a);
  registry.register_run("b", b);
  registry.take("a")->cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_TRUE(registry.contains("b"));
}

}  // namespace
}  // namespace brimlet::account::autodiscover
