#include "platform/netlink_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/network_monitor.h"

namespace brimlet::platform {
namespace netlink {

bool path_online(const std::vector<Route>& routes, const std::vector<Link>& links) {
  return std::any_of(routes.begin(), routes.end(), [&](const Route& r) {
    if (r.dst_len != 0 || r.table != RT_TABLE_MAIN || r.out_interface == 0) return false;
    auto link = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.index == r.out_interface; });
    return link != links.end() && (link->flags & IFF_UP) != 0 && (link->flags & IFF_LOOPBACK) == 0;
  });
}

}  // namespace netlink

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// One dump request (routes or links) on a fresh socket, read to its end.
template <typename OnMessage>
bool dump(int type, OnMessage on_message) {
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return false;
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = static_cast<unsigned short>(type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = AF_UNSPEC;
  if (::send(sock.get(), &request, sizeof(request), 0) < 0) return false;
  std::array<char, 32768> buffer;
  for (;;) {
    ssize_t n = ::recv(sock.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      on_message(h);
    }
  }
}

std::optional<bool> read_online() {
  std::vector<netlink::Route> routes;
  std::vector<netlink::Link> links;
  bool ok = dump(RTM_GETROUTE, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* msg = static_cast<rtmsg*>(NLMSG_DATA(h));
    netlink::Route route{msg->rtm_family, msg->rtm_dst_len, msg->rtm_table, 0};
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(msg); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_OIF) std::memcpy(&route.out_interface, RTA_DATA(a), sizeof(int));
      if (a->rta_type == RTA_TABLE) std::memcpy(&route.table, RTA_DATA(a), sizeof(unsigned));
    }
    routes.push_back(route);
  });
  ok = ok && dump(RTM_GETLINK, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* msg = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    links.push_back(netlink::Link{msg->ifi_index, msg->ifi_flags});
  });
  if (!ok) return std::nullopt;
  return netlink::path_online(routes, links);
}

class NetlinkPathMonitor final : public NetworkPathMonitor {
 public:
  ~NetlinkPathMonitor() override { stop(); }

  std::expected<void, std::string> start(Callbacks callbacks) override {
    Fd events(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (events.get() < 0) return std::unexpected(std::string("netlink socket: ") + std::strerror(errno));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(events.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0)
      return std::unexpected(std::string("netlink bind: ") + std::strerror(errno));
    Fd wake(::eventfd(0, EFD_CLOEXEC));
    if (wake.get() < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
    wake_ = std::move(wake);
    thread_ = std::thread([this, events = std::move(events), cb = std::move(callbacks)] {
      report(cb);
      std::array<char, 8192> buffer;
      for (;;) {
        std::array<pollfd, 2> fds{pollfd{events.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        // The event's content is not needed: any route or link change re-reads the tables.
        ssize_t n = ::recv(events.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != ENOBUFS && errno != EINTR) return;
        report(cb);
      }
    });
    return {};
  }

  void stop() override {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
    thread_.join();
  }

 private:
  static void report(const Callbacks& cb) {
    if (auto online = read_online()) (*online ? cb.on_online : cb.on_offline)();
  }

  Fd wake_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkPathMonitor> make_netlink_path_monitor() { return std::make_unique<NetlinkPathMonitor>(); }

}  // namespace brimlet::platform
