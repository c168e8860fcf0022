/*
 * Runs a Python script as a child process for as long as an ImageHost lives, and talks to it only
 * through files in a fresh temporary directory. The constructor writes the scripted DNS answers,
 * spawns the child with its output going to a log, then polls for the ready file. Journal queries
 * read the child's file again on each call. The destructor stops the child before it deletes the
 * directory.
 */
#include "support/image_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace brimlet::testing {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> imagehost_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

ImageHost::ImageHost(ImageHostOptions options) {
  // mkdtemp fills in the X's in place, so it needs a writable buffer rather than a temporary path.
  std::string pattern = (fs::temp_directory_path() / "brimlet-images-XXXXXX").string();
  dir_ = ::mkdtemp(pattern.data());
  nlohmann::json dns = nlohmann::json::object();
  for (const auto& [name, turns] : options.dns) dns[name] = turns;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child starts.
  std::ofstream(dir_ / "dns.json") << dns.dump();
  std::string names;
  for (const auto& name : options.certificate_names) names += (names.empty() ? "" : ",") + name;
  std::vector<std::string> args = {"python3", BRIMLET_IMAGE_HOST_SCRIPT, "--dir", dir_.string(),
                                   "--dns", (dir_ / "dns.json").string(), "--names", names,
                                   "--logo-key", options.logo_key};
  if (options.proxy) args.emplace_back("--proxy");
  // These pointers lead into the strings of `args`, which must not change from here until the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto log = (dir_ / "host.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // A missing or half-written ready.json parses to a discarded value, not an object, so the loop
  // simply tries again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(dir_ / "ready.json");
    auto ready = nlohmann::json::parse(in, nullptr, false);
    if (ready.is_object()) {
      proxy_port_ = ready.value("proxy_port", 0);
      ready_ = true;
      break;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is already reaped here; clearing the pid keeps the destructor from signalling a
      // number that may belong to another process.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  if (!ready_) {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    std::fprintf(stderr, "the image host did not start:\n%s\n", text.str().c_str());
  }
}

ImageHost::~ImageHost() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

std::vector<nlohmann::json> ImageHost::journal(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  const auto lines = imagehost_lines(dir_ / "journal.jsonl");
  // The offset counts raw lines, unparsable ones included: after forget() at 5 lines, reading
  // resumes at index 5.
  for (std::size_t i = skip_lines_; i < lines.size(); ++i) {
    auto entry = nlohmann::json::parse(lines[i], nullptr, false);
    if (entry.is_object() && entry.value("kind", "") == kind) out.push_back(std::move(entry));
  }
  return out;
}

void ImageHost::forget() { skip_lines_ = imagehost_lines(dir_ / "journal.jsonl").size(); }

}  // namespace brimlet::testing
