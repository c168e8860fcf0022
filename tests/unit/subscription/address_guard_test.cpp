// The outbound address predicates over their boundaries: each row names an address or host and whether the
// narrow predicate, the broad one (with 100.64.0.0/10) and the host test refuse it.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "subscription/address_guard.h"

namespace brimlet::subscription::ics_fetcher {
namespace {

// Readable case names: the row's index and its text with every other byte as "_".
template <typename Info>
std::string guard_case_name(const Info& info, const char* text) {
  // GoogleTest wants unique names made of letters, digits and underscores. The index keeps texts
  // apart that differ only in punctuation, and gives the empty host a name: "::1" at index 7
  // becomes "7___1".
  std::string name = std::to_string(info.index) + "_";
  // std::isalnum is undefined for negative values, which a plain char can hold, hence the cast.
  for (const char* p = text; *p != 0; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

// The broad predicate refuses everything the narrow one does, so no row pairs true with false. A
// row with false and true marks shared address space, directly or embedded in an IPv6 form.
struct IpCase {
  const char* text;
  bool private_or_local;
  bool blocked_untrusted;
};

class IpPredicates : public ::testing::TestWithParam<IpCase> {};

TEST_P(IpPredicates, JudgeTheAddress) {
  const auto& c = GetParam();
  auto ip = IpAddress::parse(c.text);
  // A text that does not parse ends the case here, before the dereferences below; each row has to
  // be a strict address literal.
  ASSERT_TRUE(ip) << c.text;
  EXPECT_EQ(is_private_or_local_ip(*ip), c.private_or_local) << c.text;
  EXPECT_EQ(is_blocked_for_untrusted_url_ip(*ip), c.blocked_untrusted) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, IpPredicates,
    ::testing::Values(
        // IPv4 ranges and the addresses just outside them.
        IpCase{"0.0.0.0", true, true}, IpCase{"0.255.255.255", true, true}, IpCase{"1.0.0.0", false, false},
        IpCase{"9.255.255.255", false, false}, IpCase{"10.0.0.0", true, true}, IpCase{"10.255.255.255", true, true},
        IpCase{"11.0.0.0", false, false}, IpCase{"126.255.255.255", false, false}, IpCase{"127.0.0.1", true, true},
        IpCase{"127.255.255.255", true, true}, IpCase{"128.0.0.0", false, false},
        IpCase{"169.253.255.255", false, false}, IpCase{"169.254.0.0", true, true},
        IpCase{"169.254.169.254", true, true}, IpCase{"169.255.0.0", false, false},
        IpCase{"172.15.255.255", false, false}, IpCase{"172.16.0.0", true, true},
        IpCase{"172.31.255.255", true, true}, IpCase{"172.32.0.0", false, false}, IpCase{"192.0.0.0", true, true},
        IpCase{"192.0.0.255", true, true}, IpCase{"192.0.1.0", false, false}, IpCase{"192.0.2.1", false, false},
        IpCase{"192.167.255.255", false, false}, IpCase{"192.168.0.0", true, true},
        IpCase{"192.168.255.255", true, true}, IpCase{"192.169.0.0", false, false},
        IpCase{"198.17.255.255", false, false}, IpCase{"198.18.0.0", true, true}, IpCase{"198.18.0.1", true, true},
        IpCase{"198.19.255.255", true, true}, IpCase{"198.20.0.0", false, false},
        IpCase{"198.51.100.7", false, false}, IpCase{"203.0.113.9", false, false},
        IpCase{"223.255.255.255", false, false}, IpCase{"224.0.0.0", true, true}, IpCase{"240.0.0.1", true, true},
        IpCase{"255.255.255.255", true, true},
        // Shared address space: only the broad predicate refuses it.
        IpCase{"100.63.255.255", false, false}, IpCase{"100.64.0.0", false, true}, IpCase{"100.64.0.1", false, true},
        IpCase{"100.127.255.255", false, true}, IpCase{"100.128.0.0", false, false},
        // IPv6 special addresses and blocks.
        IpCase{"::", true, true}, IpCase{"::1", true, true}, IpCase{"::2", false, false}, IpCase{"::ff:ffff", false, false},
        IpCase{"fc00::", true, true}, IpCase{"fd00::9", true, true}, IpCase{"fdff:ffff::1", true, true},
        IpCase{"fe00::1", false, false}, IpCase{"fe7f::1", false, false}, IpCase{"fe80::1", true, true},
        IpCase{"febf::1", true, true}, IpCase{"2001:db8::1", false, false}, IpCase{"3fff::1", false, false},
        IpCase{"2606:4700::1111", false, false},
        // Multicast, old site-local and the special-purpose blocks of a site's or an operator's own network.
        IpCase{"ff02::1", true, true}, IpCase{"ff00::", true, true}, IpCase{"ff05::1:3", true, true},
        IpCase{"ff0e::1", true, true}, IpCase{"feff:ffff::1", true, true}, IpCase{"fec0::", true, true},
        IpCase{"fec0::1", true, true}, IpCase{"feff::1", true, true}, IpCase{"100::", true, true},
        IpCase{"100::ffff:ffff:ffff:ffff", true, true}, IpCase{"100:0:0:1::7", true, true},
        IpCase{"100:0:0:2::", false, false}, IpCase{"100:1::", false, false}, IpCase{"2001:2::", true, true},
        IpCase{"2001:2:0:ffff::1", true, true}, IpCase{"2001:2:1::", false, false},
        IpCase{"2001:1::1", false, false}, IpCase{"2001:3::1", false, false}, IpCase{"2001:f:ffff::1", false, false},
        IpCase{"2001:10::1", true, true}, IpCase{"2001:1f:ffff::1", true, true}, IpCase{"2001:20::1", false, false},
        IpCase{"5f00::1", true, true}, IpCase{"5f00:ffff::", true, true}, IpCase{"5eff::1", false, false},
        IpCase{"5f01::1", false, false},
        // IPv4-mapped: judged by the IPv4 address, shared space too.
        IpCase{"::ffff:127.0.0.1", true, true}, IpCase{"::ffff:7f00:1", true, true},
        IpCase{"::ffff:192.168.1.1", true, true}, IpCase{"::ffff:203.0.113.5", false, false},
        IpCase{"::ffff:100.127.255.255", false, true}, IpCase{"::ffff:100.128.0.0", false, false},
        // IPv4-compatible, NAT64 and 6to4 reach their embedded IPv4 host: judged by it.
        IpCase{"::7f00:1", true, true}, IpCase{"::127.0.0.1", true, true}, IpCase{"::a01:203", true, true},
        IpCase{"::cb00:7105", false, false}, IpCase{"::6440:1", false, true},
        IpCase{"64:ff9b::a01:203", true, true}, IpCase{"64:ff9b::7f00:1", true, true},
        IpCase{"64:ff9b::cb00:7105", false, false}, IpCase{"64:ff9b::6440:1", false, true},
        IpCase{"64:ff9b:1::a01:203", true, true}, IpCase{"64:ff9b:1:7::a9fe:a9fe", true, true},
        IpCase{"64:ff9b:1::cb00:7105", false, false}, IpCase{"64:ff9b:2::a01:203", false, false},
        IpCase{"2002:a01:203::1", true, true}, IpCase{"2002:7f00:1::", true, true},
        IpCase{"2002:a9fe:a9fe::1", true, true}, IpCase{"2002:cb00:7105::1", false, false},
        IpCase{"2002:6440:1::", false, true}, IpCase{"2003:a01:203::1", false, false},
        // IPv4-translated ::ffff:0:a.b.c.d: judged by the IPv4 address; its neighbours are not this form.
        IpCase{"::ffff:0:7f00:1", true, true}, IpCase{"::ffff:0:10.0.0.1", true, true},
        IpCase{"::ffff:0:169.254.169.254", true, true}, IpCase{"::ffff:0:cb00:7105", false, false},
        IpCase{"::ffff:0:6440:1", false, true}, IpCase{"::ffff:1:a00:1", false, false},
        IpCase{"::1:ffff:0:a00:1", false, false},
        // Teredo 2001:0::/32: the client address is the last 32 bits inverted (80ff:fffe is 127.0.0.1,
        // f5ff:fffe is 10.0.0.1, 9bbf:ff9f is 100.64.0.96, 34ff:8ef6 is 203.0.113.9); the server part is not
        // where the packet goes.
        IpCase{"2001:0:4136:e378:8000:63bf:80ff:fffe", true, true}, IpCase{"2001::f5ff:fffe", true, true},
        IpCase{"2001:0:cb00:7109::5601:5656", true, true}, IpCase{"2001:0:a00:1::34ff:8ef6", false, false},
        IpCase{"2001:0:4136:e378::9bbf:ff9f", false, true}, IpCase{"2001::", true, true},
        IpCase{"2001:1:0:0:0:0:80ff:fffe", false, false}),
    [](const auto& info) { return guard_case_name(info, info.param.text); });

struct HostCase {
  const char* host;
  bool blocked;
};

class HostPredicate : public ::testing::TestWithParam<HostCase> {};

// The predicate gets the text itself, not a parsed address, so it also has to cope with names, odd
// spellings and an empty host. False says only that the text is not recognised as a local host; it
// does not say that the name resolves to a public address.
TEST_P(HostPredicate, JudgesTheHostAsWritten) {
  EXPECT_EQ(is_private_or_local(GetParam().host), GetParam().blocked) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, HostPredicate,
    ::testing::Values(
        HostCase{"localhost", true}, HostCase{"LOCALHOST", true}, HostCase{"api.localhost", true},
        HostCase{"a.LocalHost", true}, HostCase{".localhost", true}, HostCase{"[::1]", true},
        HostCase{"127.0.0.1", true}, HostCase{"127.000.000.001", true}, HostCase{"010.0.0.1", true},
        HostCase{"+10.0.0.1", true}, HostCase{"[::ffff:192.168.1.1]", true}, HostCase{"[fd00::1]", true},
        HostCase{"[::ffff:7f00:1]", true}, HostCase{"[::127.0.0.1]", true}, HostCase{"[64:ff9b::a01:203]", true},
        HostCase{"[2002:a01:203::1]", true}, HostCase{"198.18.0.1", true}, HostCase{"169.254.169.254", true},
        HostCase{"[::ffff:0:7f00:1]", true}, HostCase{"[::FFFF:0:10.0.0.1]", true},
        HostCase{"[2001::f5ff:fffe]", true}, HostCase{"[FF02::1]", true},
        // Let through: the names and malformed literals are judged after resolution, where they are addresses.
        HostCase{"localhost.", false}, HostCase{"notlocalhost", false}, HostCase{"localhost.example", false},
        HostCase{"127.0.0.1.", false}, HostCase{"10.0.0", false}, HostCase{"0x7f.0.0.1", false},
        HostCase{"2130706433", false}, HostCase{"[fe80::1%en0]", false}, HostCase{"++10.0.0.1", false},
        HostCase{"10..0.1", false}, HostCase{"256.0.0.1", false}, HostCase{"10.0.0.1.2", false},
        HostCase{"example.com", false}, HostCase{"100.64.0.1", false}, HostCase{"[2001:db8::1]", false},
        HostCase{"203.0.113.10", false}, HostCase{"", false}, HostCase{"[]", false}),
    [](const auto& info) { return guard_case_name(info, info.param.host); });

TEST(IpAddressParse, TakesOnlyTheStrictForms) {
  // The list covers a leading zero, a short form, hex, brackets, a zone suffix, a surplus part,
  // empty text and a stray colon; each has to give an empty result, not a partly read address.
  for (const char* text : {"010.0.0.1", "127.1", "0x7f.0.0.1", "[::1]", "fe80::1%en0", "1.2.3.4.5", "", ":::"}) {
    EXPECT_FALSE(IpAddress::parse(text)) << text;
  }
  // Comparing the optional with a plain address also checks that it holds a value, and the four
  // distinct numbers would expose swapped bytes.
  EXPECT_EQ(IpAddress::parse("10.1.2.3"), IpAddress::v4(10, 1, 2, 3));
  // The length of 10 takes in a zero byte after the nine visible characters. The parser has to
  // judge the full length; one that stopped at the zero would accept this as 127.0.0.1.
  EXPECT_EQ(IpAddress::parse(std::string("127.0.0.1\0", 10)), std::nullopt);
}

}  // namespace
}  // namespace brimlet::subscription::ics_fetcher
