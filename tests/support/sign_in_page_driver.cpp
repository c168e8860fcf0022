/*
 * Polls the app's sign-in window until it has left the loading page, then takes the listener's
 * port and the flow's secret out of the window's start-up script. Both are kept as members from
 * which later requests are built, so wait_for_landing must have returned true before request or
 * hand_over is called. hand_over asks the window's navigation handler first and sends its request
 * only when that agrees.
 */
#include "support/sign_in_page_driver.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <regex>
#include <thread>

namespace brimlet::testing {
namespace {

// Keeps the characters JavaScript's encodeURIComponent keeps and writes every other byte as %XX:
// "é", the bytes C3 A9 in UTF-8, becomes "%C3%A9".
std::string encode_component(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' || c == '\'' ||
        c == '(' || c == ')') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

bool SignInPageDriver::wait_for_landing(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto w = app_.window("oauth-login"); w && !w->url.empty() && w->url.find("oauth-loading.html") == std::string::npos) {
      page_ = w->url;
      std::smatch m;
      // A landed window whose script lacks the port or the secret fails at once instead of waiting
      // out the limit.
      if (!std::regex_search(w->init_script, m, std::regex(R"(var PORT = (\d+);)"))) return false;
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
      if (!std::regex_search(w->init_script, m, std::regex(R"(PORT \+ '/([0-9a-f]{32})')"))) return false;
      secret_ = m[1];
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string SignInPageDriver::request(const std::string& method, const std::string& path, const std::string& body,
                                      std::optional<std::string> host) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  std::error_code ec;
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  if (ec) return "connect failed: " + ec.message();
  std::string bytes = method + " /" + secret_ + path + " HTTP/1.1\r\nHost: " +
                      host.value_or("127.0.0.1:" + std::to_string(port_)) + "\r\n";
  // A POST without a body still states a length of 0.
  if (!body.empty() || method == "POST") bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  bytes += "\r\n" + body;
  asio::write(socket, asio::buffer(bytes), ec);
  std::string answer;
  // Reads until the listener closes the connection; that end arrives as an error in ec, which is
  // dropped, and the bytes received so far are the answer.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

std::string SignInPageDriver::hand_over(const std::string& token_message) {
  const std::string path = "/oauth-token?token=" + encode_component(token_message);
  // The script moves the window there, so the window's navigation handler decides first, as in a web view.
  if (!app_.navigate("oauth-login", "http://127.0.0.1:" + std::to_string(port_) + "/" + secret_ + path))
    return "navigation cancelled";
  return request("GET", path);
}

void SignInPageDriver::close_window() { (void)app_.close_window("oauth-login"); }

}  // namespace brimlet::testing
