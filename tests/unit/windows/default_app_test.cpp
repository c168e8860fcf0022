// The default mail app and .eml viewer commands over a scripted desktop tool: a tool that cannot run is null for
// the checks and the requests' own errors; a refusal is "requested" for mailto (the next check tells) and
// "failed" for .eml; a .eml request the desktop took but does not show is "unknown", never "set".
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/default_handler.h"
#include "unit/windows/windows_fixture.h"

namespace brimlet::test {
namespace {

namespace fs = std::filesystem;
namespace handler = platform::default_handler;

class DefaultAppCommands : public WindowsTest {
 protected:
  DefaultAppCommands() {
    if (const char* old = ::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    // `query` prints the contents of query.txt; `default` exits with the number in default.txt.
    const fs::path tool = dir.path() / "tool.sh";
    std::ofstream(tool) << "#!/bin/sh\nd='" << dir.path().string() << "'\n"
                        << "if [ \"$1\" = query ]; then cat \"$d/query.txt\"; exit 0; fi\n"
                        << "exit \"$(cat \"$d/default.txt\")\"\n";
    ::chmod(tool.c_str(), 0700);
    handler::set_tool_program(tool);
  }
  ~DefaultAppCommands() override {
    handler::set_tool_program(handler::kDefaultTool);
    if (old_data_home_) {
      ::setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }
  void script(const std::string& query_answer, int default_exit) {
    std::ofstream(dir.path() / "query.txt") << query_answer;
    std::ofstream(dir.path() / "default.txt") << default_exit;
  }
  std::optional<std::string> old_data_home_;
};

TEST_F(DefaultAppCommands, AToolThatCannotRunIsNullForChecksAndTheRequestsOwnError) {
  handler::set_tool_program(dir.path() / "no-such-tool");
  for (const char* check : {"is_default_mail_app", "is_default_eml_viewer"}) {
    auto answer = call(check, nlohmann::json::object());
    ASSERT_TRUE(answer) << check;
    EXPECT_TRUE(answer->is_null()) << check << " " << answer->dump();
  }
  const std::pair<const char*, const char*> requests[] = {
      {"request_default_mail_app", "settings.errors.default_mail_app_failed"},
      {"request_default_eml_viewer", "settings.errors.default_eml_viewer_failed"},
  };
  for (const auto& [request, key] : requests) {
    auto answer = call(request, nlohmann::json::object());
    EXPECT_EQ(error_of(answer), (std::pair<std::string, std::string>{"VALIDATION", key})) << request;
  }
}

TEST_F(DefaultAppCommands, RequestsAnswerWhatTheDesktopDid) {
  struct Case {
    std::string query_answer;  // what the desktop names as the handler after the request
    int default_exit;
    std::string mail_answer;
    std::string eml_answer;
  };
  const Case cases[] = {
      {"com.brimlet.desktop.desktop\n", 0, "requested", "set"},
      {"other-mail.desktop\n", 0, "requested", "unknown"},  // took the request, shows another viewer
      {"", 0, "requested", "unknown"},
      {"other-mail.desktop\n", 4, "requested", "failed"},  // a refusal is only a log line for mailto
  };
  for (const auto& c : cases) {
    script(c.query_answer, c.default_exit);
    auto mail = call("request_default_mail_app", nlohmann::json::object());
    ASSERT_TRUE(mail) << mail.error().value.dump();
    EXPECT_EQ(mail->dump(), "\"" + c.mail_answer + "\"");
    auto eml = call("request_default_eml_viewer", nlohmann::json::object());
    ASSERT_TRUE(eml) << eml.error().value.dump();
    EXPECT_EQ(eml->dump(), "\"" + c.eml_answer + "\"") << c.query_answer << " exit " << c.default_exit;
    auto check = call("is_default_mail_app", nlohmann::json::object());
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, c.query_answer == "com.brimlet.desktop.desktop\n");
  }
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "applications" / "com.brimlet.desktop.desktop"));
}

}  // namespace
}  // namespace brimlet::test
