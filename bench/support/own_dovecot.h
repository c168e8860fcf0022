#pragma once
// A Dovecot of the benchmark's own, started the way the test fixture starts one (users alice/alicepw, bob/bobpw),
// on the plain port given, the next one (implicit TLS) and the one after (implicit TLS, reduced capabilities), in a
// temporary folder. The server and its folder go when the benchmark ends, however it ends (see PeerWatch).
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <optional>
#include <string>

#include "support/line_peer.h"
#include "support/peer_watch.h"

namespace brimlet::bench {

class OwnDovecot {
 public:
  // `port_variable`: the environment variable that moves the plain port from `default_port`.
  OwnDovecot(const char* port_variable, int default_port) {
    const char* port_env = std::getenv(port_variable);
    plain_port = port_env ? std::atoi(port_env) : default_port;
    tls_port = plain_port + 1;
    char work_template[] = "/tmp/bench-imap-XXXXXX";
    if (!::mkdtemp(work_template)) {
      std::perror("mkdtemp");
      return;
    }
    ::signal(SIGPIPE, SIG_IGN);
    work = work_template;
    // Watching before the server exists: a kill while it starts leaves nothing either. The master's pid is taken
    // from its own file when the start script did not get to copy it.
    watch_.emplace("cp -n " + shell_quote(work + "/imap/run/master.pid") + " " + shell_quote(work + "/imap.pid") +
                   " 2>/dev/null; " + source() + "/tests/peers/stop-peers.sh " + shell_quote(work) +
                   " imap >/dev/null 2>&1; rm -rf " + shell_quote(work));
    // All three listeners move with the port given: the script's fixed default for the third one is taken by any
    // other Dovecot already running on the machine.
    const std::string start = "IMAP_PORT=" + std::to_string(plain_port) + " IMAPS_PORT=" + std::to_string(tls_port) +
                              " IMAPS_PLAIN_PORT=" + std::to_string(plain_port + 2) + " " + source() + "/tests/peers/start-imap.sh " + shell_quote(work) + " > " +
                              shell_quote(work + "/start.log") + " 2>&1";
    // The server outlives the command: it must not keep this program's output open.
    started = run_command(start) == 0;
    if (!started) {
      run_command("cat " + shell_quote(work + "/start.log") + " >&2");
      std::fflush(stderr);
      // The last line of the run, where the RESULT lines would have been.
      std::printf("could not start Dovecot on ports %d to %d (one taken? see its log above): no RESULT\n",
                  plain_port, plain_port + 2);
      std::fflush(stdout);
    }
    ca = work + "/tls/cert.pem";
  }
  // Stops the server and removes its folder.
  ~OwnDovecot() { watch_.reset(); }
  OwnDovecot(const OwnDovecot&) = delete;
  OwnDovecot& operator=(const OwnDovecot&) = delete;

  // `count` messages written straight into the user's Maildir folder; `options` go to the seeder as they stand.
  bool seed(const std::string& user, const std::string& folder, int count, const std::string& options = {}) const {
    return run_command("/usr/bin/python3 " + source() + "/tests/peers/seed-maildir.py " +
                       shell_quote(work + "/imap/mail") + " " + user + " " + shell_quote(folder) + " " +
                       std::to_string(count) + " " + options + " >/dev/null") == 0;
  }

  static std::string source() { return BRIMLET_SOURCE_DIR; }

  std::string work;
  std::string ca;  // the certificate the server presents, to trust
  int plain_port = 0;
  int tls_port = 0;
  bool started = false;

 private:
  std::optional<PeerWatch> watch_;
};

}  // namespace brimlet::bench
