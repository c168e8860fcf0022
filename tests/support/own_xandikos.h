#pragma once
// A Xandikos (behind its nginx, as the peers run it) in a folder of the test's own: one principal, /alice/, that no
// other test writes to, so what the server lists is the test's alone. The including target defines
// BRIMLET_SOURCE_DIR (the peers' start and stop scripts live under it).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/peers.h"
#include "support/shell_words.h"

namespace brimlet::testing {

class OwnXandikos {
 public:
  // `port` takes the HTTPS front, `backend_port` the server behind it.
  OwnXandikos(int port, int backend_port)
      : dir_(std::filesystem::temp_directory_path() /
             ("brimlet-own-xandikos-" + std::to_string(::getpid()) + "-" + std::to_string(port))),
        port_(port),
        backend_port_(backend_port) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~OwnXandikos() {
    (void)std::system((quoted(peers() + "/stop-peers.sh") + " " + quoted(dir_.string()) +
                       " xandikos-tls xandikos >/dev/null 2>&1")
                          .c_str());
    std::filesystem::remove_all(dir_);
  }
  OwnXandikos(const OwnXandikos&) = delete;
  OwnXandikos& operator=(const OwnXandikos&) = delete;

  bool start() {
    return std::system(("XANDIKOS_PORT=" + std::to_string(port_) + " XANDIKOS_BACKEND_PORT=" +
                        std::to_string(backend_port_) + " " + quoted(peers() + "/start-xandikos.sh") + " " +
                        quoted(dir_.string()) + " >/dev/null")
                           .c_str()) == 0;
  }
  int port() const { return port_; }
  std::map<std::string, std::string> env() const { return read_env_file((dir_ / "xandikos.env").string()); }
  // A login the front takes from now on (it reads its user file at every request).
  void add_user(const std::string& user, const std::string& password) const {
    const auto e = env();
    std::ofstream(e.at("DAV_USERS_FILE"), std::ios::app) << user << ":" << e.at("DAV_USERS_PASSWORD_PREFIX")
                                                         << password << "\n";
  }

 private:
  static std::string peers() { return std::string(BRIMLET_SOURCE_DIR) + "/tests/peers"; }
  static std::string quoted(const std::string& text) { return shell_quoted(text); }
  std::filesystem::path dir_;
  int port_, backend_port_;
};

}  // namespace brimlet::testing
