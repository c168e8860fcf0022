#pragma once
// The loopback mail servers started by the mail_peers test fixture, as their start scripts describe them in
// BRIMLET_PEERS_DIR/imap.env and smtp.env (KEY=value lines).
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace brimlet::testing {

struct MailPeers {
  std::string dir;
  std::string imap_host;
  int imap_port = 0;   // plain, offers STARTTLS
  int imaps_port = 0;  // implicit TLS
  // Implicit TLS to the same mailboxes, on another loopback address, announcing no CONDSTORE or QRESYNC.
  std::string imap_plain_host;
  int imaps_plain_port = 0;
  std::string smtp_host;
  int smtp_port = 0;   // STARTTLS
  int smtps_port = 0;  // implicit TLS
  std::string tls_ca;  // the self-signed certificate both servers present
  std::string maildir_root;
  // Users on both servers: alice/alicepw and bob/bobpw.
};

inline std::map<std::string, std::string> read_env_file(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    values[line.substr(0, eq)] = value;
  }
  return values;
}

// Empty when the test runs outside the fixture (then it should GTEST_SKIP with the reason).
inline std::optional<MailPeers> mail_peers() {
  const char* dir = std::getenv("BRIMLET_PEERS_DIR");
  if (dir == nullptr) return std::nullopt;
  auto imap = read_env_file(std::string(dir) + "/imap.env");
  auto smtp = read_env_file(std::string(dir) + "/smtp.env");
  if (imap.empty() || smtp.empty()) return std::nullopt;
  MailPeers peers;
  peers.dir = dir;
  peers.imap_host = imap["IMAP_HOST"];
  peers.imap_port = std::atoi(imap["IMAP_PORT"].c_str());
  peers.imaps_port = std::atoi(imap["IMAPS_PORT"].c_str());
  peers.imap_plain_host = imap["IMAP_PLAIN_HOST"];
  peers.imaps_plain_port = std::atoi(imap["IMAPS_PLAIN_PORT"].c_str());
  peers.tls_ca = imap["TLS_CA"];
  peers.maildir_root = imap["IMAP_MAILDIR_ROOT"];
  peers.smtp_host = smtp.count("SMTP_HOST") ? smtp["SMTP_HOST"] : peers.imap_host;
  peers.smtp_port = std::atoi(smtp["SMTP_PORT"].c_str());
  peers.smtps_port = std::atoi(smtp["SMTPS_PORT"].c_str());
  return peers;
}

}  // namespace brimlet::testing
