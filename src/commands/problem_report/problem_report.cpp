/*
 * Answers three small commands directly, the support address, the log folder and opening a folder
 * in the file manager, and hooks in the archive command defined in report_archive.cpp. Only the
 * last of the three does work with steps: its path goes through a text check, then a file system
 * check, then the desktop opener. Failures are logged with the path, while the page gets a fixed
 * key and detail.
 */
#include "commands/problem_report/problem_report.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "commands/registry.h"
#include "error/ipc_error.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "platform/opener.h"

namespace brimlet::commands {
namespace {

namespace fs = std::filesystem;
using error::IpcError;

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::problem_report";
// The product's support mailbox, fixed with the build.
constexpr const char* kProblemReportAddress = "support@brimlet.example";

// The order matters: the text is checked before the path touches the file system or a process, and
// the opener's own error goes to the log only.
Outcome reveal_path_body(const Args& args) {
  const std::string path = args.string("path");
  logging::debug(kTarget, "[problem_report] reveal 요청 path={}", path);
  if (!is_revealable_path_text(path)) {
    logging::warn(kTarget, "[problem_report] reveal 거부 (비절대/플래그 의심) path={}", path);
    return fail(IpcError::validation_with_detail("error.file.reveal_failed", "the path is not an absolute path"));
  }
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // Any status error ends here, so a path behind an unreadable folder is answered as not found
  // too, as is a link whose target is gone.
  if (ec || !fs::exists(status)) {
    logging::warn(kTarget, "[problem_report] reveal 거부 (미존재) path={}", path);
    return fail(IpcError::not_found_with_detail("error.file.reveal_not_found", "nothing is at the path"));
  }
  // The desktop has no "show selected" of its own: the enclosing folder opens, with the item in view.
  const fs::path folder = fs::path(path).lexically_normal().parent_path();
  // The path is normalised first, so "/tmp/a/../b.png" opens "/tmp". A trailing slash counts as an
  // empty last name: "/tmp/dir/" opens "/tmp/dir" itself.
  if (auto started = platform::spawn_opener(folder.empty() ? std::string("/") : folder.native()); !started) {
    logging::warn(kTarget, "[problem_report] reveal 실패 path={}: {}", path, started.error());
    return fail(IpcError::internal_with_detail("error.file.reveal_failed", "the file manager could not be started"));
  }
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

// Judges the text alone and reads no disk: "/tmp/a.png" passes, "a.png" and "-a" do not.
bool is_revealable_path_text(std::string_view path) noexcept {
  return !path.empty() && !path.starts_with('-') && path.find('"') == std::string_view::npos && path.starts_with('/');
}

void register_problem_report(Registry& registry) {
  // Included here, so a caller registers the archive command through this function and must not
  // add it again.
  register_problem_report_archive(registry);
  registry.add_sync("get_problem_report_email", {},
                    [](const CallContext&, const Args&) -> Outcome { return nlohmann::ordered_json(kProblemReportAddress); });
  registry.add_sync("get_log_directory", {}, [](const CallContext&, const Args&) -> Outcome {
    auto dir = logging::log_dir();
    if (!dir) {
      return fail(IpcError::internal_with_detail("problem_report.errors.log_dir_failed", "logging not installed"));
    }
    // File names need not be UTF-8; the answer is, with U+FFFD for what is not.
    const auto text = nlohmann::ordered_json(dir->string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Parsing the cleaned text back gives a string that a later strict dump can write without
    // throwing.
    return nlohmann::ordered_json::parse(text);
  });
  registry.add_sync("reveal_in_file_manager",
                    {required("path", ArgType::string).with_note("an absolute path").with_example(R"("/tmp/brimlet-examples/photo.png")")},
                    [](const CallContext&, const Args& args) -> Outcome { return reveal_path_body(args); });
}

}  // namespace brimlet::commands
