// Every example call of docs/commands.md, as printed, against a fresh instance: an example whose arguments are
// refused (the argument check's text, or VALIDATION) is a reference a user cannot call from, and an answer other
// than the one the page states under it is a page that lies. A placeholder id answered NOT_FOUND is fine where the
// page says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Example {
  std::string command;
  Json args;
  std::optional<std::string> stated;  // "ok", or the kind and key the page states ("NOT_FOUND error.x.y")
  bool ends_instance = false;
};

// The examples of the page: the call under each command's heading and the answer stated after it.
std::vector<Example> examples_of(const std::string& page) {
  static const std::regex kCall(R"(^    build/brimlet call (\w+)(?: '(.*)')?$)");
  static const std::regex kStated(R"(^On a fresh instance: (?:succeeds|`([^`]+)`(?: \(`([^`]+)`\))?|(ends))?)");
  std::vector<Example> out;
  std::istringstream lines(page);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, kCall)) {
      out.push_back({match[1], match[2].matched ? Json::parse(match[2].str()) : Json::object()});
    } else if (!out.empty() && std::regex_search(line, match, kStated)) {
      if (match[3].matched)
        out.back().ends_instance = true;
      else if (!match[1].matched)
        out.back().stated = "ok";
      else
        out.back().stated = match[1].str() + (match[2].matched ? " " + match[2].str() : "");
    }
  }
  return out;
}

// How the answer was: "ok", the argument check's text, or the kind and key of the error.
std::string answer_of(const platform::ipc::Answer& answer) {
  if (answer.ok) return "ok";
  if (answer.value.is_string()) return answer.value.get<std::string>();
  return answer.value.value("code", "?") + " " + answer.value.value("message", "?");
}

class FreshInstance {
 public:
  FreshInstance() : sandbox_(options(fake_)) {
    instance_ = testing::start(sandbox_, "instance");
    ready_ = testing::eventually(
        [&] { return testing::call(sandbox_, "get_settings", {{"scope", "general"}}).code == 0; }, 15s);
  }

  bool ready() const { return ready_; }

  // What is wrong with the example's answer, or nothing.
  std::optional<std::string> fault_of(const Example& example, std::string* answered = nullptr) {
    if (!client_) {
      auto connected = platform::ipc::IpcClient::connect(sandbox_.socket());
      if (!connected) return "no connection";
      client_.emplace(std::move(*connected));
    }
    client_->set_receive_limit(30s);
    if (!client_->send(platform::ipc::call_frame(++id_, example.command, example.args)))
      return "the call could not be sent";
    auto line = client_->read_line();
    if (!line) {
      client_.reset();  // its late answer would come on this connection
      return "no answer within 30 s";
    }
    auto answer = platform::ipc::parse_answer(*line);
    if (!answer) return "an unreadable answer";
    const std::string got = answer_of(*answer);
    if (answered != nullptr) *answered = got;
    if (got.starts_with("invalid args") || got.starts_with("VALIDATION "))
      return "its arguments are refused: " + got.substr(0, 300);
    if (!example.stated) return "the page states no answer; it answers " + got;
    if (got != *example.stated) return "it answers " + got.substr(0, 300) + ", the page says " + *example.stated;
    return std::nullopt;
  }

 private:
  static testing::SandboxOptions options(const testing::FakeZeph& fake) {
    testing::SandboxOptions options{.prefix = "brimlet-examples", .patience = 15s};
    options.env = fake.environment();
    return options;
  }

  testing::FakeZeph fake_;
  testing::Sandbox sandbox_;
  std::unique_ptr<testing::Process> instance_;
  std::optional<platform::ipc::IpcClient> client_;
  bool ready_ = false;
  int id_ = 0;
};

std::string reference_page() { return testing::read_file(BRIMLET_COMMAND_REFERENCE); }

TEST(CommandReference, EveryExampleIsTakenAndAnswersWhatThePageSays) {
  const auto examples = examples_of(reference_page());
  ASSERT_GT(examples.size(), 300u) << "the page's examples were not found";
  FreshInstance fresh;
  ASSERT_TRUE(fresh.ready());
  // With BRIMLET_EXAMPLE_ANSWERS set, what each example answered is also written there, for the "fresh" entries
  // of src/commands/reference/notes.json when commands change.
  const char* record_to = std::getenv("BRIMLET_EXAMPLE_ANSWERS");
  Json answered = Json::object();
  int faults = 0;
  for (const auto& example : examples) {
    if (example.ends_instance) continue;
    std::string answer;
    if (auto fault = fresh.fault_of(example, &answer)) {
      ++faults;
      ADD_FAILURE() << example.command << ": " << *fault << "\n    " << example.args.dump().substr(0, 300);
    }
    answered[example.command] = answer;
  }
  if (record_to != nullptr) std::ofstream(record_to) << answered.dump(1) << "\n";
  std::printf("%zu examples, %d faults\n", examples.size(), faults);
}

// The check itself: an example with a misspelt key (a record's required one) is a fault it reports.
TEST(CommandReference, AnExampleWithAMisspeltKeyFailsTheCheck) {
  auto page = reference_page();
  const auto call = page.find("    build/brimlet call create_event '");
  ASSERT_NE(call, std::string::npos);
  const auto key = page.find(R"("summary":)", call);
  ASSERT_LT(key, page.find('\n', call)) << "create_event's example names no summary";
  page.replace(key, 9, R"("sumary")");
  const auto examples = examples_of(page);
  const auto create =
      std::find_if(examples.begin(), examples.end(), [](const Example& e) { return e.command == "create_event"; });
  ASSERT_NE(create, examples.end());
  ASSERT_TRUE(create->args["request"].contains("sumary"));
  FreshInstance fresh;
  ASSERT_TRUE(fresh.ready());
  const auto fault = fresh.fault_of(*create);
  ASSERT_TRUE(fault.has_value());
  EXPECT_NE(fault->find("its arguments are refused"), std::string::npos) << *fault;
  EXPECT_NE(fault->find("missing field `summary`"), std::string::npos) << *fault;
}

}  // namespace
}  // namespace brimlet
