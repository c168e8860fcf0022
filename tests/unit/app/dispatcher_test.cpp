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
#include "platform/ipc_protocol.h"
#include "rt/runtime.h"

namespace brimlet::commands {
namespace {

using ::testing::HasSubstr;

// Collects answers; each call gets its own slot so that a second answer would show up.
class Answers {
 public:
  // The callback keeps a pointer to this collector, which must therefore outlive each call it was
  // handed to. Tests with asynchronous calls wait for the answers before the collector goes out of
  // scope. The lock is needed because answers can arrive on runtime threads.
  Responder responder(int call) {
    return Responder([this, call](Outcome outcome) {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(call, std::move(outcome));
    });
  }
  // Returns a copy and leaves the list as it is, so a second take() would show the earlier answers
  // again.
  std::vector<std::pair<int, Outcome>> take() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // True as soon as at least that many answers are in, false after ten seconds. Extra answers do
  // not fail here; callers compare the size or count per call.
  bool wait_for(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (answers_.size() >= count) return true;
      }
      // The lock is released before the sleep, otherwise responders could not add their answers in
      // the meantime.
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
    // The real commands go in first: the search below must see which names are taken, because
    // registering a name twice stops the process.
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
                          // Counted so that tests can prove a body did not run, or ran once per
                          // call.
                          body_runs_++;
                          co_return nlohmann::json{{"account", args.string("accountId")},
                                                   {"limit", args.opt_integer("limit").value_or(-1)},
                                                   {"window", call.window}};
                        });
    registry_.add_async(failing_, {}, [](CallContext, Args) -> asio::awaitable<Outcome> {
      throw std::runtime_error("boom");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the plain call instead of travelling through the awaitable.
      co_return nullptr;
    });
  }

  bool stand_ins_missing() const { return unserved_.size() < 4; }

  std::optional<Outcome> call_sync(std::string name, nlohmann::json args) {
    return call_on(dispatcher_, std::move(name), std::move(args));
  }
  // Empty when the dispatcher does not take the name, in which case the responder must stay
  // unused. The answer is read right after dispatch returns, and the collector is local, so this
  // fits commands answered on the spot; a later answer would reach a destroyed collector.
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

  // A success or a non-text error records a failure and yields an empty string, so the caller's
  // own comparison fails as well instead of reading a missing value.
  static std::string text_error(const Outcome& outcome) {
    EXPECT_FALSE(outcome.has_value());
    if (outcome) return {};
    EXPECT_TRUE(outcome.error().value.is_string()) << outcome.error().value.dump();
    return outcome.error().value.is_string() ? outcome.error().value.get<std::string>() : std::string();
  }

  // Members are built in this order, and the dispatcher's initialiser takes the registry and the
  // runtime's executor, so both must be declared before it.
  rt::Runtime runtime_{4};
  Registry registry_;
  // Null until a test places one. The dispatcher gets a function that reads this member, so a
  // state set later is seen by later calls.
  std::shared_ptr<const app::AppState> state_;
  Dispatcher dispatcher_{registry_, Dispatcher::Context{platform::AppHandle::create(), runtime_.executor(),
                                                        [this] { return state_; }}};
  std::atomic<int> body_runs_{0};
  std::vector<std::string> unserved_;
  std::string listing_, failing_;  // the stand-ins' names
};

TEST_F(Dispatch, NamesThatAreNotExactlyARegisteredCommandAreRefused) {
  if (stand_ins_missing()) GTEST_SKIP() << "fewer than four table names without a body are left to stand in";
  // The arguments are valid for greet, so a refusal can come from the name alone.
  const std::string refused[] = {"Greet", "GREET", "greet ", " greet", "greets", "gree", "", listing_ + "\t",
                                 // In the table but without a body yet: refused like an unknown name.
                                 unserved_[2], unserved_[3]};
  for (const auto& name : refused)
    EXPECT_FALSE(call_sync(name, {{"name", "Ann"}}).has_value()) << '"' << name << '"';
  // An untaken name gives no outcome, so the text for it is checked separately.
  EXPECT_EQ(unknown_command_text("Greet"), "command Greet not found");
}

// The name is neither trimmed nor escaped, an empty one is accepted, and keys the command does not
// declare are ignored.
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
    // Two layers are opened below: the optional says the name was taken, the outcome inside it
    // says the command succeeded.
    ASSERT_TRUE(outcome->has_value()) << c.args.dump();
    EXPECT_EQ(**outcome, c.expected);
  }
}

// Null arguments count as an empty object and report the missing key, while an array is refused
// for its shape. Keys are case-sensitive, so "Name" leaves "name" missing.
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
  // Two of the three keys are present, so the error has to name the third.
  auto missing = call_sync("report_frontend_event", {{"level", "error"}, {"message", "m"}});
  EXPECT_THAT(text_error(*missing), HasSubstr("`windowLabel` for command `report_frontend_event`"));
}

TEST_F(Dispatch, MissingStateIsRefusedBeforeTheBodyAndSyncExceptionsAreAnswered) {
  // Stand-in bodies on table names of sync commands, in a registry of their own: every area registers its real ones.
  Registry own;
  // Registered without a need for state, so it runs although none is placed, and its exception has
  // to come back as an error outcome.
  own.add_sync("get_notification_platform_unavailable_reason", {}, [](const CallContext&, const Args&) -> Outcome {
    throw std::runtime_error("sync boom");
  });
  // The body would answer false without a state. Getting an error instead shows that it was not
  // entered.
  own.add_sync("get_image_proxy_token", {}, [](const CallContext& call, const Args&) -> Outcome {
    return nlohmann::json(call.state != nullptr);
  }, Needs::state);
  Dispatcher dispatcher{own, Dispatcher::Context{platform::AppHandle::create(), runtime_.executor(),
                                                 [this] { return state_; }}};
  EXPECT_THAT(text_error(*call_on(dispatcher, "get_image_proxy_token", {})), HasSubstr("command `get_image_proxy_token`"));
  // The pool is null because the presence of the state is what counts; the body does not use it.
  state_ = std::make_shared<app::AppState>(app::AppState{nullptr, platform::AppHandle::create()});
  // The same dispatcher now runs the body, which shows that the state is fetched per call and not
  // kept from construction.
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
      // Call 3 sends limit 3, call 4 sends null and call 5 sends none; the last two must both come
      // back as -1.
      if (i % 3 == 0) args["limit"] = i;
      if (i % 3 == 1) args["limit"] = nullptr;  // optional: null is absent
      EXPECT_TRUE(dispatcher_.dispatch(Call{listing_, args, "w" + std::to_string(i)}, answers.responder(i)));
    }
  };
  // The two threads take calls 0 to 99 and 100 to 199, so each call number is used once.
  std::thread other(dispatch_range, 0, calls / 2);
  dispatch_range(calls / 2, calls);
  other.join();
  ASSERT_TRUE(answers.wait_for(calls));
  auto got = answers.take();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(calls));
  // Answers arrive in no fixed order, so they are counted per call number. A call answered twice
  // would show as 2, even if another went unanswered and the total still came to 200.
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
  // The three faults are a missing required key, a number sent as text, which is not converted,
  // and an object where an array is declared.
  ASSERT_TRUE(dispatcher_.dispatch(Call{listing_, {{"limit", 3}}, "main"}, answers.responder(1)));
  ASSERT_TRUE(dispatcher_.dispatch(Call{listing_, {{"accountId", "a"}, {"limit", "3"}}, "main"},
                                   answers.responder(2)));
  ASSERT_TRUE(dispatcher_.dispatch(Call{listing_, {{"accountId", "a"}, {"flags", {{"x", 1}}}}, "main"},
                                   answers.responder(3)));
  ASSERT_TRUE(dispatcher_.dispatch(Call{failing_, {}, "main"}, answers.responder(4)));
  ASSERT_TRUE(answers.wait_for(4));
  // Keyed by call number, since asynchronous answers may come in a different order from the calls.
  std::map<int, std::string> texts;
  for (auto& [i, outcome] : answers.take()) texts[i] = text_error(outcome);
  EXPECT_THAT(texts[1], HasSubstr("invalid args `accountId` for command `" + listing_ + "`: missing required key"));
  EXPECT_THAT(texts[2], HasSubstr("invalid args `limit` for command `" + listing_ + "`: invalid type: string"));
  EXPECT_THAT(texts[3], HasSubstr("invalid args `flags` for command `" + listing_ + "`: invalid type: object"));
  EXPECT_THAT(texts[4], HasSubstr("command `" + failing_ + "` failed"));
  EXPECT_EQ(body_runs_.load(), 0);
}

// The frame keeps the last of a key written twice; which one the caller meant is unknown, so every command refuses
// it before its body runs, whether the key is a parameter, a key inside one, or a key no parameter names. The
// commands here have no state to run with: a call that got past its arguments would be refused for that instead.
TEST_F(Dispatch, KeysWrittenTwiceAreRefusedBeforeAnyBody) {
  struct Case {
    // Kept as raw text because a JSON object in memory holds a key once; the repetition exists
    // only until the frame is parsed.
    std::string frame;
    std::string text;  // the whole refusal
  };
  // The refusal names the top-level argument first and then the repeated key, however deep it
  // lies. The keys "a/b" and "a~b" contain the two characters JSON Pointer escapes, and the text
  // must show the key as it was written.
  const std::vector<Case> cases{
      {R"({"cmd":"greet","args":{"name":"a","name":"b"}})",
       "invalid args `name` for command `greet`: duplicate field `name`"},
      {R"({"cmd":"greet","args":{"name":"a","extra":1,"extra":2}})",
       "invalid args `extra` for command `greet`: duplicate field `extra`"},
      {R"({"cmd":"greet","args":{"name":"a","x":{"k":[{"a/b":1,"a~b":2,"a/b":3}]}}})",
       "invalid args `x` for command `greet`: duplicate field `a/b`"},
      {R"({"cmd":"search_threads","args":{"request":{"query":"a","account_id":"x","query":"b"}}})",
       "invalid args `request` for command `search_threads`: duplicate field `query`"},
      {R"({"cmd":"search_threads","args":{"request":{"filters":{"from":["a"],"from":["b"]}}}})",
       "invalid args `request` for command `search_threads`: duplicate field `from`"},
      {R"({"cmd":"search_threads","args":{"request":{},"request":{"query":"a"}}})",
       "invalid args `request` for command `search_threads`: duplicate field `request`"},
      // Parameters are checked in their order: the first parameter's own fault comes first.
      {R"({"cmd":"run_search_bulk_action","args":{"action":{"k":1,"k":2}}})",
       "invalid args `request` for command `run_search_bulk_action`: missing required key request"},
      {R"({"cmd":"run_search_bulk_action","args":{"request":{"query":"a","account_id":"x"},"action":{"k":1,"k":2}}})",
       "invalid args `action` for command `run_search_bulk_action`: duplicate field `k`"},
      {R"({"cmd":"build_problem_report_archive","args":{"locale":"ko","other":{"a":1,"a":1}}})",
       "invalid args `other` for command `build_problem_report_archive`: duplicate field `a`"},
  };
  Answers answers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto request = platform::ipc::parse_request(cases[i].frame);
    auto* call = std::get_if<platform::ipc::CallRequest>(&request);
    ASSERT_NE(call, nullptr) << cases[i].frame;
    // The parser's list of repeated keys travels as the fourth field. Calls built in code leave it
    // out and so report no repetition.
    ASSERT_TRUE(dispatcher_.dispatch(Call{call->cmd, call->args, "main", call->repeated_args},
                                     answers.responder(static_cast<int>(i))));
  }
  ASSERT_TRUE(answers.wait_for(cases.size()));
  for (auto& [i, outcome] : answers.take()) EXPECT_EQ(text_error(outcome), cases[i].text) << cases[i].frame;
  // The same keys once each reach the body (greet) or the state check (the others).
  Answers once;
  ASSERT_TRUE(dispatcher_.dispatch(Call{"greet", {{"name", "a"}, {"x", {{"k", 1}}}}, "main"}, once.responder(0)));
  ASSERT_TRUE(dispatcher_.dispatch(Call{"search_threads", {{"request", {{"query", "a"}, {"account_id", "x"}}}}, "main"},
                                   once.responder(1)));
  ASSERT_TRUE(once.wait_for(2));
  for (auto& [i, outcome] : once.take()) {
    if (i == 0) {
      EXPECT_TRUE(outcome.has_value());
    }
    if (i == 1) {
      EXPECT_THAT(text_error(outcome), HasSubstr("state not placed"));
    }
  }
}

// A text that goes into a line of a file (the problem report's locale) holds no control character; the refusal
// comes before the state check.
TEST_F(Dispatch, ALineArgumentRefusesControlCharacters) {
  // The zero byte needs the explicit length. The two-byte entries are U+0085 and U+009F, the
  // latter being the last control character of its range.
  const std::vector<std::string> refused{"ko\nVersion: 9.9.9", "ko\r", "\tko", std::string("k\0o", 3), "ko\x7f",
                                         "ko\xc2\x85", "\xc2\x9f"};
  // U+00A0 comes right after that range and is accepted, as is the line separator U+2028. The
  // emoji contains the bytes 9f and 80, so the check has to look at decoded characters, not single
  // bytes.
  const std::vector<std::string> taken{"ko-KR", "zh-Hant-TW", "", "\xc2\xa0x", "\xe2\x80\xa8", "\xf0\x9f\x98\x80"};
  Answers answers;
  // One number runs through both lists: calls 0 to 6 are the refused texts and 7 to 12 the
  // accepted ones, so answer 8 belongs to taken[1].
  int n = 0;
  for (const auto* list : {&refused, &taken})
    for (const auto& locale : *list)
      ASSERT_TRUE(dispatcher_.dispatch(Call{"build_problem_report_archive", {{"locale", locale}}, "main"},
                                       answers.responder(n++)));
  ASSERT_TRUE(answers.wait_for(static_cast<std::size_t>(n)));
  for (auto& [i, outcome] : answers.take()) {
    const bool is_refused = static_cast<std::size_t>(i) < refused.size();
    const std::string& locale = is_refused ? refused[i] : taken[i - refused.size()];
    // No state is placed in this test, so an accepted text is recognised by failing at the later
    // state check.
    if (is_refused)
      EXPECT_EQ(text_error(outcome),
                "invalid args `locale` for command `build_problem_report_archive`: a line of text holds no control "
                "character")
          << nlohmann::json(locale).dump();
    else
      EXPECT_THAT(text_error(outcome), HasSubstr("state not placed")) << nlohmann::json(locale).dump();
  }
}

// check_args gives back a fault or nothing, so EXPECT_FALSE means the arguments were accepted.
TEST(Args, IntegerAndStructuredReads) {
  // "big" is 2^64 - 1, beyond a signed 64-bit integer. 1.5 is refused as an integer but accepted
  // as a number, and -4 is refused as unsigned.
  nlohmann::json object{{"n", -4}, {"u", 7}, {"big", 18446744073709551615ull}, {"f", 1.5}, {"ids", {1, 2}}};
  EXPECT_FALSE(check_args("c", object, {required("n", ArgType::integer), required("u", ArgType::unsigned_integer)}));
  EXPECT_TRUE(check_args("c", object, {required("n", ArgType::unsigned_integer)}));
  EXPECT_TRUE(check_args("c", object, {required("big", ArgType::integer)}));  // does not fit
  EXPECT_TRUE(check_args("c", object, {required("f", ArgType::integer)}));
  EXPECT_FALSE(check_args("c", object, {required("f", ArgType::number), optional("absent", ArgType::object)}));
  Args args("c", object);
  EXPECT_EQ(args.integer("n"), -4);
  EXPECT_EQ(args.get<std::vector<int>>("ids").value(), (std::vector<int>{1, 2}));
  // A failed conversion comes back as an error with the usual argument text instead of an
  // exception.
  auto wrong = args.get<std::vector<std::string>>("ids");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_THAT(wrong.error().value.get<std::string>(), HasSubstr("invalid args `ids` for command `c`"));
}

TEST(RegistryDeathTest, RegistrationOutsideTheTableOrOfTheWrongKindStopsTheProcess) {
  // This style runs the test binary anew for each death check, which avoids forking a process that
  // may already have other threads.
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
  // Both rounds use the same registry; a separate one each would not collide.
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
