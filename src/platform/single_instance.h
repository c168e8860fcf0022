#pragma once
// One running instance per user and runtime folder. The instance holds an exclusive lock on a file in the
// private runtime folder for its whole life; a later launch that cannot take the lock hands its arguments and
// working folder to the holder over the socket and exits.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::platform {

class InstanceLock {
 public:
  // The lock, or nullopt when another process holds it.
  static std::expected<std::optional<InstanceLock>, std::string> try_acquire(const std::filesystem::path& runtime);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  ~InstanceLock();

  // Gives the lock to the process itself: the file stays open until the process is gone, when the kernel lets
  // the lock go, so a later launch never takes it while this one still lives (its exit stuck in unfinished work,
  // its database still open). Closed on exec, so a restart takes it again.
  void hold_until_process_end() && noexcept { fd_ = -1; }

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

enum class HandOver { handed_over, no_instance };

// Sends a second launch's arguments (argv[0] first) and working folder to the running instance. no_instance also
// when the socket took the connection but ended it unanswered: the instance was killed and is being torn down.
std::expected<HandOver, std::string> hand_over_launch(const std::filesystem::path& socket_path,
                                                      const std::vector<std::string>& args, const std::string& cwd);

}  // namespace brimlet::platform
