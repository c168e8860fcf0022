#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/dispatcher.h"
#include "rt/runtime.h"

namespace brimlet::commands {
namespace {

using ::testing::HasSubstr;

// Collects answers; each call gets its own slot so that a second answer would show up.
class Answers {
 public:
  Responder responder(int call) {
    return Responder([this, call](Outcome outcome) {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(call, std::move(outcome));
    });
  }
  std::vector<std::pair<int, Outcome>> take() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  bool wait_for(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (answers_.size() >= count) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, Outcome>> answers_;
};

class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    register_all_commands(registry_);
    // Test bodies on asynchronous table names that no area serves yet; which those are changes as areas are
    // built, so they are picked from the table rather than named here.
    for (const auto& spec : command_table())
      if (spec.kind == CommandKind::asynchronous && registry_.find(spec.name) == nullptr)
        unserved_.emplace_back(spec.name);
    if (unserved_.size() < 4) return;
    listing_ = unserved_[0];
    failing_ = unserved_[1];
    registry_.add_async(listing_,
                        {required("accountId", ArgType::string), optional("limit", ArgType::integer),
                         optional("flags", ArgType::array)},
                        [this](CallContext call, Args args) -> asio::awaitable<Outcome> {
                          body_runs_++;
                          co_return nlohmann::json{{"account", args.string("accountId")},
                                                   {"limit", args.opt_integer("limit").value_or(-1)},
                                                   {"window", call.window}};
                        });
    registry_.add_async(failing_, {}, [](CallContext, Args) -> asio::awaitable<Outcome> {
      throw std::runtime_error("boom");
      co_return nullptr;
    });
  }

  bool stand_ins_missing() const { return unserved_.size() < 4; }

  std::optional<Outcome> call_sync(std::string name, nlohmann::json args) {
    return call_on(dispatcher_, std::move(name), std::move(args));
  }
  std::optional<Outcome> call_on(Dispatcher& dispatcher, std::string name, nlohmann::json args) {
    Answers answers;
    bool handled = dispatcher.dispatch(Call{std::move(name), std::move(args), "main"}, answers.responder(0));
    auto got = answers.take();
    if (!handled) {
      EXPECT_TRUE(got.empty());
      return std::nullopt;
    }
    EXPECT_EQ(got.size(), 1u);
    return got.at(0).second;
  }

  static std::string text_error(const Outcome& outcome) {
    EXPECT_FALSE(outcome.has_value());
    if (outcome) return {};
    EXPECT_TRUE(outcome.error().value.is_string()) << outcome.error().value.dump();
    return outcome.error().value.is_string() ? outcome.error().value.get<std::string>() : std::string();
  }

  rt::Runtime runtime_{4};
  Registry registry_;
  std::shared_ptr<const app::AppState> state_;
  Dispatcher dispatcher_{registry_, Dispatcher::Context{platform::AppHandle::create(), runtime_.executor(),
                                                        [this] { return state_; }}};
  std::atomic<int> body_runs_{0};
  std::vector<std::string> unserved_;
  std::string listing_, failing_;  // the stand-ins' names
};

TEST_F(Dispatch, NamesThatAreNotExactlyARegisteredCommandAreRefused) {
  if (stand_ins_missing()) GTEST_SKIP() << "fewer than four table names without a body are left to stand in";
  const std::string refused[] = {"Greet", "GREET", "greet ", " greet", "greets", "gree", "", listing_ + "\t",
                                 // In the table but without a body yet: refused like an unknown name.
                                 unserved_[2], unserved_[3]};
  for (const auto& name : refused)
    EXPECT_FALSE(call_sync(name, {{"name", "Ann"}}).has_value()) << '"' << name << '"';
  EXPECT_EQ(unknown_command_text("Greet"), "command Greet not found");
}

TEST_F(Dispatch, GreetJoinsTheNameUnchanged) {
  struct Case {
    nlohmann::json args;
    const char* expected;
  } cases[] = {
      {{{"name", "Ann"}}, "Hello, Ann! Welcome to Brimlet."},
      {{{"name", ""}}, "Hello, ! Welcome to Brimlet."},
      {{{"name", "  Ann "}}, "Hello,   Ann ! Welcome to Brimlet."},
      {{{"name", "<b>\"Ann\"</b>"}}, "Hello, <b>\"Ann\"</b>! Welcome to Brimlet."},
      {{{"name", "Ann"}, {"extra", 1}, {"more", {1, 2}}}, "Hello, Ann! Welcome to Brimlet."},
  };
  for (const auto& c : cases) {
    auto outcome = call_sync("greet", c.args);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << c.args.dump();
    EXPECT_EQ(**outcome, c.expected);
  }
}

TEST_F(Dispatch, ArgumentErrorsAreTextsNamingCommandAndKey) {
  struct Case {
    nlohmann::json args;
    const char* fragment;
  } cases[] = {
      {nlohmann::json::object(), "missing required key name"},
      {nullptr, "missing required key name"},
      {{{"name", nullptr}}, "invalid type: null, expected a string"},
      {{{"name", 5}}, "invalid type: number, expected a string"},
      {{{"name", {"Ann"}}}, "invalid type: array, expected a string"},
      {{{"Name", "Ann"}}, "missing required key name"},
  };
  for (const auto& c : cases) {
    auto outcome = call_sync("greet", c.args);
    ASSERT_TRUE(outcome.has_value());
    std::string text = text_error(*outcome);
    EXPECT_THAT(text, HasSubstr("invalid args `name` for command `greet`")) << c.args.dump();
    EXPECT_THAT(text, HasSubstr(c.fragment)) << c.args.dump();
  }
  EXPECT_THAT(text_error(*call_sync("greet", nlohmann::json::array({"Ann"}))), HasSubstr("must be an object"));
}

TEST_F(Dispatch, ReportFrontendEventNeedsItsThreeKeysAndAnswersNull) {
  auto ok = call_sync("report_frontend_event", {{"level", "error"}, {"message", "m"}, {"windowLabel", "main"}});
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_TRUE((*ok)->is_null());
  auto missing = call_sync("report_frontend_event", {{"level", "error"}, {"message", "m"}});
  EXPECT_THAT(text_error(*missing), HasSubstr("`windowLabel` for command `report_frontend_event`"));
}

TEST_F(Dispatch, MissingStateIsRefusedBeforeTheBodyAndSyncExceptionsAreAnswered) {
  // Stand-in bodies on table names of sync commands, in a registry of their own: every area registers its real ones.
  Registry own;
  own.add_sync("get_notification_platform_unavailable_reason", {}, [](const CallContext&, const Args&) -> Outcome {
    throw std::runtime_error("sync boom");
  });
  own.add_sync("get_image_proxy_token", {}, [](const CallContext& call, const Args&) -> Outcome {
    return nlohmann::json(call.state != nullptr);
  }, Needs::state);
  Dispatcher dispatcher{own, Dispatcher::Context{platform::AppHandle::create(), runtime_.executor(),
                                                 [this] { return state_; }}};
  EXPECT_THAT(text_error(*call_on(dispatcher, "get_image_proxy_token", {})), HasSubstr("command `get_image_proxy_token`"));
  state_ = std::make_shared<app::AppState>(app::AppState{nullptr, platform::AppHandle::create()});
  auto placed = call_on(dispatcher, "get_image_proxy_token", {});
  ASSERT_TRUE(placed->has_value());
  EXPECT_EQ(**placed, true);
  EXPECT_THAT(text_error(*call_on(dispatcher, "get_notification_platform_unavailable_reason", {})),
              HasSubstr("command `get_notification_platform_unavailable_reason` failed"));
}

TEST_F(Dispatch, AsynchronousCallsRunOnTheRuntimeAndAreAnsweredExactlyOnce) {
  if (stand_ins_missing()) GTEST_SKIP() << "fewer than four table names without a body are left to stand in";
  Answers answers;
  const int calls = 200;
  // Dispatch from two threads at once, as a main loop racing a second caller would.
  auto dispatch_range = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      nlohmann::json args{{"accountId", "acc" + std::to_string(i)}};
      if (i % 3 == 0) args["limit"] = i;
      if (i % 3 == 1) args["limit"] = nullptr;  // optional: null is absent
      EXPECT_TRUE(dispatcher_.dispatch(Call{listing_, args, "w" + std::to_string(i)}, answers.responder(i)));
    }
  };
  std::thread other(dispatch_range, 0, calls / 2);
  dispatch_range(calls / 2, calls);
  other.join();
  ASSERT_TRUE(answers.wait_for(calls));
  auto got = answers.take();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(calls));
  std::vector<int> seen(calls, 0);
  for (auto& [i, outcome] : got) {
    ++seen[i];
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ((*outcome)["account"], "acc" + std::to_string(i));
    EXPECT_EQ((*outcome)["limit"], i % 3 == 0 ? i : -1);
    EXPECT_EQ((*outcome)["window"], "w" + std::to_string(i));
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), calls);
  EXPECT_EQ(body_runs_.load(), calls);
}

TEST_F(Dispatch, AsynchronousArgumentErrorsStopTheBodyAndEscapedExceptionsAreAnswered) {
  if (stand_ins_missing()) GTEST_SKIP() << "fewer than four table names without a body are left to stand in";
  Answers answers;
  ASSERT_TRUE(dispatcher_.dispatch(Call{listing_, {{"limit", 3}}, "main"}, answers.responder(1)));
  ASSERT_TRUE(dispatcher_.dispatch(Call{listing_, {{"accountId", "a"}, {"limit", "3"}}, "main"},
                                   answers.responder(2)));
  ASSERT_TRUE(dispatcher_.dispatch(Call{listing_, {{"accountId", "a"}, {"flags", {{"x", 1}}}}, "main"},
                                   answers.responder(3)));
  ASSERT_TRUE(dispatcher_.dispatch(Call{failing_, {}, "main"}, answers.responder(4)));
  ASSERT_TRUE(answers.wait_for(4));
  std::map<int, std::string> texts;
  for (auto& [i, outcome] : answers.take()) texts[i] = text_error(outcome);
  EXPECT_THAT(texts[1], HasSubstr("invalid args `accountId` for command `" + listing_ + "`: missing required key"));
  EXPECT_THAT(texts[2], HasSubstr("invalid args `limit` for command `" + listing_ + "`: invalid type: string"));
  EXPECT_THAT(texts[3], HasSubstr("invalid args `flags` for command `" + listing_ + "`: invalid type: object"));
  EXPECT_THAT(texts[4], HasSubstr("command `" + failing_ + "` failed"));
  EXPECT_EQ(body_runs_.load(), 0);
}

TEST(Args, IntegerAndStructuredReads) {
  nlohmann::json object{{"n", -4}, {"u", 7}, {"big", 18446744073709551615ull}, {"f", 1.5}, {"ids", {1, 2}}};
  EXPECT_FALSE(check_args("c", object, {required("n", ArgType::integer), required("u", ArgType::unsigned_integer)}));
  EXPECT_TRUE(check_args("c", object, {required("n", ArgType::unsigned_integer)}));
  EXPECT_TRUE(check_args("c", object, {required("big", ArgType::integer)}));  // does not fit
  EXPECT_TRUE(check_args("c", object, {required("f", ArgType::integer)}));
  EXPECT_FALSE(check_args("c", object, {required("f", ArgType::number), optional("absent", ArgType::object)}));
  Args args("c", object);
  EXPECT_EQ(args.integer("n"), -4);
  EXPECT_EQ(args.get<std::vector<int>>("ids").value(), (std::vector<int>{1, 2}));
  auto wrong = args.get<std::vector<std::string>>("ids");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().value.get<std::string>(), HasSubstr("invalid args `ids` for command `c`"));
}

TEST(RegistryDeathTest, RegistrationOutsideTheTableOrOfTheWrongKindStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [](const CallContext&, const Args&) -> Outcome { return nullptr; };
  EXPECT_DEATH(
      {
        Registry r;
        r.add_sync("greet_all", {}, body);
      },
      "not a command of the table");
  EXPECT_DEATH(
      {
        Registry r;
        r.add_sync("get_message", {}, body);
      },
      "registered as synchronous but the table says asynchronous");
  EXPECT_DEATH(
      {
        Registry r;
        register_all_commands(r);
        register_all_commands(r);
      },
      "registered twice");
}

}  // namespace
}  // namespace brimlet::commands
