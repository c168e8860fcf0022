#pragma once
// A loopback relay in front of the test IMAP server. Clients speak implicit TLS to it (it presents the peers'
// certificate, so a client trusting the peers' CA accepts it); it speaks plain IMAP to the server. In between it
// reads the client's side as IMAP commands (literals skipped), so a test can
//   - count the commands sent after LOGIN, per connection or all together;
//   - hold the answer to a chosen command: the command reaches the server and is carried out there, but nothing
//     the server says afterwards on that connection reaches the client (what a client killed at that moment saw)
//     until the test lets it through (a slow server or network);
//   - blackhole: every open connection is cut and new ones are accepted but never answered.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimlet::testing {

struct RelayCommand {
  std::size_t connection = 0;
  std::string text;  // the command without its tag, literal contents left out
};

class ImapRelay {
 public:
  // `tls_dir` holds cert.pem and key.pem; `upstream_port` is the server's plain IMAP port on 127.0.0.1.
  ImapRelay(std::string tls_dir, std::uint16_t upstream_port);
  ~ImapRelay();
  ImapRelay(const ImapRelay&) = delete;
  ImapRelay& operator=(const ImapRelay&) = delete;

  std::uint16_t port() const { return port_; }

  // Commands sent after a successful-or-not LOGIN on their connection, in arrival order.
  std::vector<RelayCommand> commands() const;
  // How many of them start with `prefix` (case-insensitive); an empty prefix counts all.
  std::size_t count(const std::string& prefix = "") const;
  void clear_commands();

  // The next command starting with `prefix` (case-insensitive; with `whole_command`, the command that is exactly
  // `prefix`) has its answer held on its connection.
  void hold_answer_to(std::string prefix, bool whole_command = false);
  // Whether such a command has reached the server (bounded real-time wait).
  bool holding(int wait_ms = 20000) const;
  // Lets the held answers through: what the server said meanwhile reaches the client and the relay carries on.
  // A hold armed afterwards (even one armed before this call but not yet taken) is not affected.
  void release_held();

  void blackhole(bool on);

 private:
  struct Shared;
  void accept_loop();
  std::shared_ptr<Shared> shared_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
};

}  // namespace brimlet::testing
