/*
 * Table-driven checks of classification, formatting and parsing. The first three tests build their
 * inputs with parse_ip_text, so a broken parser fails them as well as its own test.
 */
#include "zelk/adapters/http_address.h"

#include <gtest/gtest.h>

namespace zelk::adapters {
namespace {

TEST(HttpAddress, SortsAddressesIntoPublicAndNot) {
  struct Case {
    const char* address;
    bool non_public;
  };
  const Case cases[] = {
      {"0.0.0.0", true},          {"0.255.1.2", true},        {"10.1.2.3", true},
      {"100.64.0.1", true},       {"100.127.255.255", true},  {"100.128.0.1", false},
      {"127.0.0.1", true},        {"169.254.169.254", true},  {"172.15.255.255", false},
      {"172.16.0.1", true},       {"172.31.255.255", true},   {"172.32.0.1", false},
      {"192.0.0.9", true},        {"192.0.0.255", true},      {"192.0.1.1", false},
      {"192.0.2.1", true},        {"192.168.1.1", true},      {"198.17.255.255", false},
      {"198.18.0.1", true},       {"198.19.255.255", true},   {"198.20.0.1", false},
      {"198.51.100.7", true},     {"203.0.113.7", true},      {"224.0.0.1", true},
      {"239.255.255.255", true},  {"240.0.0.1", true},        {"255.255.255.255", true},
      {"8.8.8.8", false},         {"::", true},               {"::1", true},
      {"::2", false},             {"::ffff:127.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"fe80::1", true},          {"febf::1", true},          {"fec0::1", false},
      {"ff02::1", true},          {"fc00::1", true},          {"fdff::1", true},
      {"2001:db8::1", true},      {"2001:db9::1", false},     {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", false}, {"64:ff9b:1::a00:1", false}, {"2002:a00:1::", true},
      {"2002:808:808::", false},  {"2606:4700::1111", false},
  };
  for (const auto& c : cases) {
    auto address = parse_ip_text(c.address);
    // Stops the test before the dereference below, and names the text that failed to parse.
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(is_non_public_ip(*address), c.non_public) << c.address;
  }
}

TEST(HttpAddress, KnowsTheAddressesThatNeverLeaveTheMachine) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},  {"127.255.0.9", true},       {"::1", true},          {"::ffff:127.0.0.2", true},
      {"128.0.0.1", false}, {"10.0.0.1", false},         {"0.0.0.0", false},     {"::", false},
      {"::2", false},       {"::ffff:10.0.0.1", false},  {"::127.0.0.1", false}, {"64:ff9b::7f00:1", false},
      {"fe80::1", false},   {"2002:7f00:1::", false},
  };
  for (const auto& c : cases) {
    auto address = parse_ip_text(c.address);
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(is_loopback_ip(*address), c.loopback) << c.address;
  }
}

TEST(HttpAddress, WritesUrlHostsAndSocketAddresses) {
  struct Case {
    const char* address;
    const char* host;
    const char* socket;
  };
  // The mapped address is the one row where the two forms differ beyond brackets and port. The
  // rows after it cover the longest run, a tie won by the first run, a single zero group left as
  // 0, and upper case made lower.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1:0"},
      {"::1", "::1", "[::1]:0"},
      {"::ffff:127.0.0.1", "::ffff:7f00:1", "[::ffff:127.0.0.1]:0"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", "[1:0:0:2::3]:0"},
      {"1:0:0:2:2:0:0:3", "1::2:2:0:0:3", "[1::2:2:0:0:3]:0"},
      {"1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0", "[1:2:3:4:5:6:7:0]:0"},
      {"FE80::ABCD", "fe80::abcd", "[fe80::abcd]:0"},
  };
  for (const auto& c : cases) {
    auto address = parse_ip_text(c.address);
    ASSERT_TRUE(address.has_value()) << c.address;
    EXPECT_EQ(format_ip(*address), c.host);
    EXPECT_EQ(format_socket_address_port_zero(*address), c.socket);
  }
}

TEST(HttpAddress, ReadsOnlyStrictAddressTexts) {
  // Shortened, hexadecimal and zero-padded IPv4 texts are refused, as are brackets, a zone, a
  // trailing space, the empty text and a second "::".
  for (const char* text : {"127.1", "0x7f.0.0.1", "01.2.3.4", "[::1]", "fe80::1%lo", "1.2.3.4 ", "", "a::b::c"}) {
    EXPECT_FALSE(parse_ip_text(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace zelk::adapters
