#pragma once
// The outside hosts of the remote-image tests (tests/fakes/images/image_host.py) as a test sees them, for use inside
// a private network (private_network.h): the image and logo hosts on ports 80 and 443 of the public documentation
// addresses on lo, the trap on every other address, a scripted name server on 127.0.0.1:53 and, when asked, a
// CONNECT proxy on loopback. One process per ImageHost, stopped by the destructor.
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brimlet::testing {

struct ImageHostOptions {
  // Per name, the answers of its lookups in turn (the last one repeated); IPv4 texts answer A, IPv6 ones AAAA.
  std::map<std::string, std::vector<std::vector<std::string>>> dns;
  std::vector<std::string> certificate_names;  // the names the HTTPS listener's certificate carries
  std::string logo_key;                        // what "/logo/..." requires in "crauth"
  bool proxy = false;
};

class ImageHost {
 public:
  explicit ImageHost(ImageHostOptions options);
  ~ImageHost();
  ImageHost(const ImageHost&) = delete;
  ImageHost& operator=(const ImageHost&) = delete;

  bool ready() const { return ready_; }
  std::string ca_file() const { return (dir_ / "cert.pem").string(); }
  int proxy_port() const { return proxy_port_; }
  // Journal lines of one kind ("request", "trap", "dns", "proxy") since the start or the last forget().
  std::vector<nlohmann::json> journal(const std::string& kind) const;
  void forget();

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  int proxy_port_ = 0;
  std::size_t skip_lines_ = 0;
};

}  // namespace brimlet::testing
