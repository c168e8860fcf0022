// Every example call of docs/commands.md, as printed, against a fresh instance: an example whose arguments are
// refused (the argument check's text, or VALIDATION) is a reference a user cannot call from, and an answer other
// than the one the page states under it, or of another shape than its section states, is a page that lies. A
// placeholder id answered NOT_FOUND is fine where the page says so. The files the examples read lie under
// /tmp/brimlet-examples, where the check puts them; the user chose them in an open panel first (the program reads
// only files chosen so), and every later panel is cancelled.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "support/app_sandbox.h"
#include "reference_examples.h"
#include "support/fake_zeph.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Refusals of what a fresh instance holds, not of the arguments: no value of an argument avoids them before a
// sign-in or a save panel, so the page states them and the check holds it to that.
const std::set<std::pair<std::string, std::string>, std::less<>> kStateRefusals{
    // A further account follows the main account's policy, and a fresh instance has none (`login` comes first).
    {"add_account", "VALIDATION error.account.policy_multi_account_denied"},
    // Contact data and mail go only to a path the user chose in a save panel.
    {"export_contacts_to_vcf_cmd", "VALIDATION error.file.write_failed"},
    {"save_message_eml", "VALIDATION error.file.write_failed"},
    // A mail file is opened only from the program's own attachments folder.
    {"parse_eml_file", "VALIDATION error.mail.eml_viewer_attachment_failed"},
    {"save_eml_part", "VALIDATION error.mail.eml_viewer_attachment_failed"},
    {"copy_eml_file", "VALIDATION error.mail.eml_viewer_attachment_failed"},
    {"open_eml_viewer_window", "VALIDATION error.mail.eml_viewer_attachment_failed"},
};

// The files the page's examples read: one white pixel as a PNG, and one vCard.
constexpr unsigned char kPixelPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00, 0x0b, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0x0f, 0x04, 0x00, 0x09, 0xfb, 0x03, 0xfd, 0xfb, 0x5e, 0x6b, 0x2b, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
constexpr std::string_view kVcard = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ada Lovelace\r\nEMAIL:ada@example.com\r\nEND:VCARD\r\n";

// Written beside and renamed into place, so that another run reading the same file meanwhile never sees half.
void place(const fs::path& path, std::string_view bytes) {
  const fs::path part = path.string() + "." + std::to_string(::getpid()) + ".part";
  std::ofstream(part, std::ios::binary) << bytes;
  fs::rename(part, path);
}

const fs::path kExampleFolder = "/tmp/brimlet-examples";

std::vector<fs::path> place_example_files() {
  fs::create_directories(kExampleFolder);
  place(kExampleFolder / "photo.png", std::string_view(reinterpret_cast<const char*>(kPixelPng), sizeof kPixelPng));
  place(kExampleFolder / "contacts.vcf", kVcard);
  return {kExampleFolder / "photo.png", kExampleFolder / "contacts.vcf"};
}

// What the headless file panels answer when confirmed, one path a line.
void answer_panels_with(const fs::path& list, const std::vector<fs::path>& paths) {
  std::ofstream out(list, std::ios::trunc);
  for (const auto& path : paths) out << path.string() << "\n";
}

// A folder of this run's own, removed at its end.
class OwnFolder {
 public:
  OwnFolder() {
    std::string pattern = (fs::temp_directory_path() / "brimlet-examples-home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~OwnFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

using Example = testing::ReferenceExample;

// How the answer was: "ok", the argument check's text, or the kind and key of the error.
std::string answer_of(const platform::ipc::Answer& answer) {
  if (answer.ok) return "ok";
  if (answer.value.is_string()) return answer.value.get<std::string>();
  return answer.value.value("code", "?") + " " + answer.value.value("message", "?");
}

class FreshInstance {
 public:
  FreshInstance() : sandbox_(options(fake_, home_)) {
    answer_panels_with(panel_list(home_), place_example_files());
    instance_ = testing::start(sandbox_, "instance");
    ready_ = testing::eventually(
        [&] { return testing::call(sandbox_, "get_settings", {{"scope", "general"}}).code == 0; }, 15s);
    // The user picks the example files in the open panel, as before attaching them; from then on the user
    // cancels every panel an example opens.
    const auto picked = testing::call(sandbox_, "pick_compose_attachment_files", Json::object());
    ready_ = ready_ && picked.code == 0 && picked.value.size() == 2;
    answer_panels_with(panel_list(home_), {});
  }

  bool ready() const { return ready_; }

  // What is wrong with the example's answer, or nothing; `shapes` are those its stated shape may refer to.
  std::optional<std::string> fault_of(const Example& example, const testing::AnswerShapes& shapes,
                                      std::string* answered = nullptr) {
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
    const bool state_refusal = kStateRefusals.contains(std::pair{example.command, got});
    if (got.starts_with("invalid args") || (got.starts_with("VALIDATION ") && !state_refusal))
      return "its arguments are refused: " + got.substr(0, 300);
    if (!example.stated) return "the page states no answer; it answers " + got;
    if (got != *example.stated) return "it answers " + got.substr(0, 300) + ", the page says " + *example.stated;
    if (!answer->ok) return std::nullopt;
    if (!example.shape) return "the page states no shape of its answer";
    return shapes.fault(*example.shape, answer->value);
  }

 private:
  static fs::path panel_list(const OwnFolder& home) { return home.path() / "panel-paths.txt"; }

  // What the examples save to the downloads folder lands in this run's own home, the panels are confirmed with
  // the paths of the list, and the link an example opens is written down instead of starting a browser.
  static testing::SandboxOptions options(const testing::FakeZeph& fake, const OwnFolder& home) {
    testing::SandboxOptions options{.prefix = "brimlet-examples", .patience = 15s};
    options.env = fake.environment();
    options.env["HOME"] = home.path().string();
    options.env["BRIMLET_DIALOG_POLICY"] = "first";
    options.env["BRIMLET_PANEL_PATHS"] = panel_list(home).string();
    options.env["BRIMLET_OPEN_URL_LOG"] = (home.path() / "opened-links.txt").string();
    return options;
  }

  OwnFolder home_;
  testing::FakeZeph fake_;
  testing::Sandbox sandbox_;
  std::unique_ptr<testing::Process> instance_;
  std::optional<platform::ipc::IpcClient> client_;
  bool ready_ = false;
  int id_ = 0;
};

TEST(CommandReference, EveryExampleIsTakenAndAnswersWhatThePageSays) {
  const auto shapes = testing::reference_shapes();
  const auto examples = testing::reference_examples(testing::reference_page(), shapes);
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
    if (auto fault = fresh.fault_of(example, shapes, &answer)) {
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
  auto page = testing::reference_page();
  const auto call = page.find("    build/brimlet call create_event '");
  ASSERT_NE(call, std::string::npos);
  const auto key = page.find(R"("summary":)", call);
  ASSERT_LT(key, page.find('\n', call)) << "create_event's example names no summary";
  page.replace(key, 9, R"("sumary")");
  const auto shapes = testing::reference_shapes();
  const auto examples = testing::reference_examples(page, shapes);
  const auto create =
      std::find_if(examples.begin(), examples.end(), [](const Example& e) { return e.command == "create_event"; });
  ASSERT_NE(create, examples.end());
  ASSERT_TRUE(create->args["request"].contains("sumary"));
  FreshInstance fresh;
  ASSERT_TRUE(fresh.ready());
  const auto fault = fresh.fault_of(*create, shapes);
  ASSERT_TRUE(fault.has_value());
  EXPECT_NE(fault->find("its arguments are refused"), std::string::npos) << *fault;
  EXPECT_NE(fault->find("missing field `summary`"), std::string::npos) << *fault;
}

// The check itself: a section that states another shape than its example answers is a fault it reports, as a
// misspelt key of the answer, a key the answer has and the page does not name, null where a text comes, or a record
// where an array comes. Each command's true shape passes first, so that the planted one is what fails.
TEST(CommandReference, AnAnswerOfAnotherShapeThanThePageStatesFailsTheCheck) {
  struct Planted {
    const char* command;
    const char* shape;     // in place of the stated one
    const char* reported;  // in the fault
  };
  const Planted planted[] = {
      {"greet", R"("null")", "the page says null"},
      {"get_build_info",
       R"({"keys": ["env_name", "app_name", "verison", "git_hash", "build_timestamp", "build_profile",
                    "db_encryption_enabled", "features"]})",
       "has no `verison`"},
      {"get_db_encryption_status", R"({"keys": ["enabled"]})", "has `cipher_version`, which the page does not name"},
      {"list_accounts", R"({"keys": ["id"]})", "the page says an object"},
      {"get_settings", R"(["null", "array"])", "fits none of the shapes stated"},
  };
  const auto page = testing::reference_page();
  nlohmann::json notes = nlohmann::json::parse(testing::read_file(BRIMLET_COMMAND_NOTES));
  const testing::AnswerShapes stated(notes);
  FreshInstance fresh;
  ASSERT_TRUE(fresh.ready());
  for (const auto& plant : planted) {
    SCOPED_TRACE(plant.command);
    const auto examples = testing::reference_examples(page, stated);
    const auto example =
        std::find_if(examples.begin(), examples.end(), [&](const Example& e) { return e.command == plant.command; });
    ASSERT_NE(example, examples.end());
    ASSERT_TRUE(example->shape.has_value());
    const auto as_stated = fresh.fault_of(*example, stated);
    ASSERT_FALSE(as_stated.has_value()) << *as_stated;

    nlohmann::json wrong = notes;
    wrong[plant.command]["answer"] = nlohmann::json::parse(plant.shape);
    const testing::AnswerShapes planted_shapes(wrong);
    const auto planted_examples = testing::reference_examples(page, planted_shapes);
    const auto misstated = std::find_if(planted_examples.begin(), planted_examples.end(),
                                        [&](const Example& e) { return e.command == plant.command; });
    const auto fault = fresh.fault_of(*misstated, planted_shapes);
    ASSERT_TRUE(fault.has_value());
    EXPECT_NE(fault->find(plant.reported), std::string::npos) << *fault;
  }
}

}  // namespace
}  // namespace brimlet
