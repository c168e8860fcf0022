#pragma once
// A Radicale over HTTPS in a folder of the test's own (not the shared peers'), so a test may stop it and start it
// again on the same port and data, and count the resources it holds. The including target defines
// BRIMLET_SOURCE_DIR (the peers' start and stop scripts live under it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/peers.h"
#include "support/radicale_log.h"
#include "support/shell_words.h"

namespace brimlet::testing {

class OwnRadicale {
 public:
  explicit OwnRadicale(int port)
      : dir_(std::filesystem::temp_directory_path() /
             ("brimlet-own-radicale-" + std::to_string(::getpid()) + "-" + std::to_string(port))),
        port_(port) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~OwnRadicale() {
    stop();
    std::filesystem::remove_all(dir_);
  }
  OwnRadicale(const OwnRadicale&) = delete;
  OwnRadicale& operator=(const OwnRadicale&) = delete;

  // The users added so far log in again after a stop and a start.
  bool start() {
    const bool started =
        std::system(("DAV_PORT=" + std::to_string(port_) + " DAV_TLS=1 " + quoted(peers() + "/start-dav.sh") + " " +
                     quoted(dir_.string()) + " >/dev/null")
                        .c_str()) == 0;
    for (const auto& line : users_) std::ofstream(dir_ / "dav" / "users", std::ios::app) << line << "\n";
    return started;
  }
  // Whether the port no longer takes connections once the script is done: a server that outlived its stop would
  // answer the requests a test means to fail.
  bool stop() {
    (void)std::system((quoted(peers() + "/stop-peers.sh") + " " + quoted(dir_.string()) + " dav >/dev/null 2>&1").c_str());
    for (int i = 0; i < 200; ++i) {
      if (!port_accepts()) return true;
      ::usleep(50'000);
    }
    return false;
  }
  std::map<std::string, std::string> env() const { return read_env_file((dir_ / "dav.env").string()); }
  std::string base() const { return env().at("DAV_URL"); }
  // Where the server keeps `user`'s `collection`: one file per resource, beside its own dot files.
  std::filesystem::path collection_folder(const std::string& user, const std::string& collection) const {
    return dir_ / "dav" / "collections" / "collection-root" / user / collection;
  }
  // Fills a calendar collection while the server is stopped, a file per resource, as the server would have filed
  // them: far quicker than uploading, and the server reads them as its own.
  void write_calendar(const std::string& user, const std::string& collection,
                      const std::map<std::string, std::string>& resources) const {
    write_collection(user, collection, "VCALENDAR", resources);
  }
  // The same for an address book.
  void write_address_book(const std::string& user, const std::string& collection,
                          const std::map<std::string, std::string>& cards) const {
    write_collection(user, collection, "VADDRESSBOOK", cards);
  }
  // A login the server takes from now on (it reads its user file at every login; a start writes it anew).
  void add_user(const std::string& user, const std::string& password) {
    users_.push_back(user + ":" + password);
    std::ofstream(dir_ / "dav" / "users", std::ios::app) << users_.back() << "\n";
  }
  // The requests the server logged so far, one "METHOD depth path" each (depth "-" when the request had none).
  std::vector<std::string> logged_requests() const {
    std::vector<std::string> out;
    for (const auto& r : radicale_requests(dir_ / "dav" / "radicale.log")) out.push_back(r.method + " " + r.depth + " " + r.path);
    return out;
  }
  // How many of `user`'s resources in `collection` hold `needle`.
  int resources_holding(const std::string& user, const std::string& collection, const std::string& needle) const {
    int n = 0;
    const auto folder = collection_folder(user, collection);
    if (!std::filesystem::exists(folder)) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      if (text.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  bool port_accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
  }
  void write_collection(const std::string& user, const std::string& collection, const std::string& tag,
                        const std::map<std::string, std::string>& resources) const {
    const auto folder = collection_folder(user, collection);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / ".Radicale.props") << "{\"tag\": \"" << tag << "\"}";
    for (const auto& [name, text] : resources) std::ofstream(folder / name, std::ios::binary) << text;
  }
  static std::string peers() { return std::string(BRIMLET_SOURCE_DIR) + "/tests/peers"; }
  static std::string quoted(const std::string& text) { return shell_quoted(text); }
  std::filesystem::path dir_;
  std::vector<std::string> users_;
  int port_;
};

}  // namespace brimlet::testing
