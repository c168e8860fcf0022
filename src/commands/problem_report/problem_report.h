#pragma once
// The problem-report dialog's commands that need no report: the support address and showing a file in the
// file manager.
#include <string_view>

namespace brimlet::commands {

class Registry;

// get_problem_report_email, reveal_in_file_manager.
void register_problem_report(Registry& registry);
// build_problem_report_archive.
void register_problem_report_archive(Registry& registry);

// Refused before anything starts: empty, a leading "-" (read as an option), a double quote, or not absolute.
bool is_revealable_path_text(std::string_view path) noexcept;

}  // namespace brimlet::commands
