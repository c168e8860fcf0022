#pragma once
// What a sync the user asked for must keep to: its answer comes within one request limit and a few seconds,
// whatever the server does, and says what the pass reached and what it did not. The pass runs on in the
// background after the answer; `PassProgress` is what it has told so far, read by the answer at the bound.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace brimlet::caldav {

// When a user's sync answers at the latest: one DAV request limit, and 10 s for the steps around it.
std::chrono::milliseconds user_sync_answer_bound();
// How long a pass waits for its re-push of unsent changes before it reads the server beside it: the re-push goes
// on in the background, so a slow or silent server's writes never hold a user's answer, nor the account's reads.
inline constexpr std::chrono::seconds kRepushWait{3};

// Thread-safe: the pass writes it on its own strand while the command reads it at the bound.
class PassProgress {
 public:
  // A step or collection the pass is now reaching, named as the answer names it ("calendar Work", "server ...").
  void reaching(std::string what);
  void reached(const std::string& what);
  // Collections listed and still to be read, in order.
  void to_reach(std::vector<std::string> names);
  // What the pass has read so far: collections, and items of the first and second kind (events and to-dos;
  // contacts and none).
  void count(std::uint64_t collections, std::int64_t first, std::int64_t second = 0);
  // The pass holds the account's turn now: what it reads from here on comes after every sync that joined it.
  void began();
  bool has_begun() const;

  struct Snapshot {
    std::uint64_t collections = 0;
    std::int64_t first = 0, second = 0;
    std::vector<std::string> unreached;  // steps begun and not ended, then collections not begun
  };
  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> under_way_, pending_;
  Snapshot counted_;
  bool begun_ = false;
};

}  // namespace brimlet::caldav
