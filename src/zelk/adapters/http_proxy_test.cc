#include "zelk/adapters/http_proxy.h"

#include <gtest/gtest.h>

namespace zelk::adapters {
namespace {

std::string chosen(const ProxySettings& settings, const char* url) {
  return proxy_for(settings, *parse_absolute_url(url)).value_or("direct");
}

TEST(HttpProxy, PicksTheProxyByScheme) {
  struct Case {
    base::Environment::Map env;
    const char* http;
    const char* https;
  };
  const Case cases[] = {
      {{}, "direct", "direct"},
      {{{"ALL_PROXY", "proxy.test:3128"}}, "http://proxy.test:3128", "http://proxy.test:3128"},
      {{{"all_proxy", "socks5h://s.test"}}, "socks5h://s.test:1080", "socks5h://s.test:1080"},
      {{{"HTTP_PROXY", "http://h.test"}, {"https_proxy", "https://s.test"}}, "http://h.test:80",
       "https://s.test:443"},
      {{{"HTTPS_PROXY", "http://upper.test:1"}, {"https_proxy", "http://lower.test:2"}}, "direct",
       "http://upper.test:1"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://lower.test:2"}}, "http://lower.test:2", "direct"},
      {{{"HTTP_PROXY", "http://h.test:1"}, {"ALL_PROXY", "http://all.test:2"}}, "http://h.test:1",
       "http://all.test:2"},
      {{{"HTTP_PROXY", "ftp://f.test"}}, "direct", "direct"},
      {{{"HTTP_PROXY", "http://u:p%40ss@h.test:8"}}, "http://u:p%40ss@h.test:8", "direct"},
      {{{"HTTP_PROXY", "http://h.test:1"}, {"HTTPS_PROXY", "http://s.test:1"}, {"REQUEST_METHOD", "GET"}}, "direct",
       "direct"},
  };
  for (const auto& c : cases) {
    auto settings = read_proxy_settings(base::Environment(c.env));
    EXPECT_EQ(chosen(settings, "http://api.example/"), c.http) << (c.env.empty() ? "" : c.env.begin()->first);
    EXPECT_EQ(chosen(settings, "https://api.example/"), c.https) << (c.env.empty() ? "" : c.env.begin()->first);
  }
}

TEST(HttpProxy, LeavesExcludedHostsDirect) {
  auto settings = read_proxy_settings(base::Environment(base::Environment::Map{
      {"ALL_PROXY", "http://p.test:3128"},
      {"NO_PROXY", " example.com, .internal.test ,10.0.0.0/8, ::1, 192.168.1.5 "},
      {"no_proxy", "*"},
  }));
  struct Case {
    const char* url;
    bool direct;
  };
  const Case cases[] = {
      {"http://example.com/", true},       {"http://api.example.com/", true},  {"http://badexample.com/", false},
      {"http://internal.test/", true},     {"http://a.internal.test/", true},  {"http://10.2.3.4/", true},
      {"http://11.0.0.1/", false},         {"http://[::1]:8080/", true},       {"http://192.168.1.5/", true},
      {"http://192.168.1.6/", false},      {"https://EXAMPLE.com/", true},     {"http://other.test/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chosen(settings, c.url) == "direct", c.direct) << c.url;
  }
  auto everything = read_proxy_settings(
      base::Environment(base::Environment::Map{{"ALL_PROXY", "http://p.test:3128"}, {"no_proxy", "*"}}));
  EXPECT_EQ(chosen(everything, "http://10.0.0.1/"), "direct");
  EXPECT_EQ(chosen(everything, "https://example.com/"), "direct");
}

}  // namespace
}  // namespace zelk::adapters
