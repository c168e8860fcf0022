#pragma once
// The decision the netlink monitor makes from the kernel's route and link tables, kept apart for tests.
#include <vector>

namespace brimlet::platform::netlink {

struct Route {
  int family = 0;           // AF_INET or AF_INET6
  unsigned dst_len = 0;     // 0: a default route
  unsigned table = 0;       // RT_TABLE_MAIN for the main table
  int out_interface = 0;    // 0 when the route names none
};

struct Link {
  int index = 0;
  unsigned flags = 0;  // IFF_UP, IFF_LOOPBACK, ...
};

// Online: some default route of the main table goes out through an interface that is up and not the loopback.
bool path_online(const std::vector<Route>& routes, const std::vector<Link>& links);

}  // namespace brimlet::platform::netlink
