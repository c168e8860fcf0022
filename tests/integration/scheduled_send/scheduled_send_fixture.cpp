/*
 * Runs scheduled-send commands in-process against the fake service and reads back both sides of
 * the exchange. The constructor points the client at the fake, fills the accounts and registers
 * the commands, which has to happen before call() can find one. call() hands back the command's
 * outcome, which key_of() and detail_of() turn into plain strings for comparison. The remaining
 * helpers prepare or inspect what the fake holds and received.
 */
#include "integration/scheduled_send/scheduled_send_fixture.h"

#include <cstdlib>

#include "commands/areas.h"
#include "data_root/data_root.h"

namespace brimlet::testing {

const std::filesystem::path& ScheduledSendTest::data_root() {
  // The data root is set once per process; its folder goes when the process ends.
  struct Root {
    // The process id keeps test programs running at the same time out of each other's folder.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("brimlet-scheduled-" + std::to_string(::getpid()));
    Root() {
      std::filesystem::create_directories(path);
      brimlet::data_root::set(path);
    }
    // The error_code overload does not throw on a filesystem error, which in a destructor would
    // end the program.
    ~Root() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  // Built on the first call and shared by every later test in the process, so files left under it
  // stay visible to them.
  static const Root root;
  return root.path;
}

ScheduledSendTest::ScheduledSendTest() {
  // Read once per process, at the first call: the fake's origin is the same for the whole program.
  ::setenv("BRIMLET_ZEPH_SCHEDULE_SEND_URL", (fake().origin() + "/schedule").c_str(), 1);
  data_root();
  add_account("acc-1", "alice@example.com");
  add_account("sub-1", "bob@example.com", false);
  pair = fake().issue_tokens("alice@example.com");
  // Only the main account gets tokens; "sub-1" is left without a pair.
  store_pair("acc-1", pair.access, pair.refresh);
  state = std::make_shared<app::AppState>(app::AppState{pool, app});
  commands::register_scheduled_send(registry);
}

commands::Outcome ScheduledSendTest::call(const std::string& name, nlohmann::json args,
                                           std::vector<std::string> repeated) {
  // An unknown name throws instead of returning an error outcome, so a misspelt command cannot
  // pass for a refusal a test expects.
  const auto* entry = registry.find(name);
  if (!entry) throw std::runtime_error(name + " is not registered");
  // Refused arguments come back as an ordinary failed outcome, and the command body never starts.
  if (auto refused = commands::check_args(name, args, entry->params)) return std::unexpected(*refused);
  // The responder does nothing because the result is taken from run() below.
  commands::CallContext context{app, "main", state, entry->spec->name, commands::Responder([](commands::Outcome) {}),
                                std::move(repeated)};
  return run(entry->async(context, commands::Args(entry->spec->name, args)));
}

// An error value is either a bare string, which is the key itself, or an object with the key under
// "message".
std::string ScheduledSendTest::key_of(const commands::Outcome& outcome) {
  if (outcome) return "";
  const auto& v = outcome.error().value;
  return v.is_string() ? v.get<std::string>() : v.value("message", "");
}

std::string ScheduledSendTest::detail_of(const commands::Outcome& outcome) {
  // The object check comes first because value() throws on a JSON string.
  if (outcome || !outcome.error().value.is_object()) return "";
  return outcome.error().value.value("detail", "");
}

std::vector<FakeRequest> ScheduledSendTest::service_requests() const {
  auto all = fake().journal();
  // The journal also holds other traffic to the fake, such as its control paths; the order of the
  // remaining requests is kept.
  std::erase_if(all, [](const FakeRequest& request) { return !request.path.starts_with("/schedule/"); });
  return all;
}

void ScheduledSendTest::seed(const std::string& id, const std::string& eml, nlohmann::json fields) {
  fake().control("POST", "/__fake/schedule_send/seed", {{"id", id}, {"eml", eml}, {"fields", std::move(fields)}});
}

nlohmann::json ScheduledSendTest::service_state() const { return fake().control("GET", "/__fake/schedule_send/state"); }

void ScheduledSendTest::policy_mail_off() {
  exec("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES "
       "('cfg', 'alice@example.com', 5, 1, '{\"AllowEmailSync\": false}', 't')");
}

// The attachment's disposition filename has a "../" in front while its Content-Type name does not,
// so code that saves it meets a path component. The subject is inserted unencoded, so it must not
// contain line breaks.
std::string sample_eml(const std::string& subject) {
  return "From: Alice <alice@example.com>\r\nTo: Bob <bob@example.com>\r\nCc: carol@example.com\r\n"
         "Subject: " + subject + "\r\nDate: Thu, 17 Dec 2026 08:52:17 +0900\r\nMessage-ID: <s1@example.com>\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
         "--B\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsee the plan attached\r\n"
         "--B\r\nContent-Type: application/pdf; name=\"plan.pdf\"\r\nContent-Disposition: attachment; "
         "filename=\"../plan.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--B--\r\n";
}

}  // namespace brimlet::testing
