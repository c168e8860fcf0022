#pragma once
// A child copy of the running test binary that runs one test (its filter) with more environment entries: how
// crash tests run work they then kill with SIGKILL.
#include <spawn.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace brimlet::testing_support {

// The child's pid, or 0 when it could not be started.
inline pid_t spawn_test_child(const std::string& gtest_filter, const std::vector<std::string>& extra_env) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--gtest_filter=" + gtest_filter;
  std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return 0;
  return pid;
}
inline pid_t spawn_test_child(const std::string& gtest_filter, const std::string& extra_env) {
  return spawn_test_child(gtest_filter, std::vector<std::string>{extra_env});
}

}  // namespace brimlet::testing_support
