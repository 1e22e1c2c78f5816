#include "zelk/adapters/http_resolver.h"

#include <gtest/gtest.h>

#include <map>

namespace zelk::adapters {
namespace {

// A lookup that answers from a table and counts its queries.
struct StubLookup {
  std::map<std::string, std::vector<std::string>> answers;
  int* queries = nullptr;

  std::expected<std::vector<IpAddress>, std::string> operator()(const std::string& host) const {
    if (queries) ++*queries;
    auto it = answers.find(host);
    if (it == answers.end()) return std::unexpected("failed to lookup address information: Name or service not known");
    std::vector<IpAddress> out;
    for (const auto& text : it->second) out.push_back(*parse_ip_text(text));
    return out;
  }
};

TEST(HttpResolver, AcceptsAnAnswerOnlyAsAWhole) {
  int queries = 0;
  StubLookup stub{{
                      {"public.test", {"8.8.8.8", "2606:4700::1111"}},
                      {"loop.test", {"127.0.0.1"}},
                      {"mixed.test", {"8.8.8.8", "10.0.0.1", "127.0.0.1"}},
                      {"mapped.test", {"8.8.4.4", "::ffff:192.168.0.1"}},
                      {"empty.test", {}},
                  },
                  &queries};
  struct Case {
    const char* host;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"public.test", nullptr},
      {"loop.test", "runtime HTTP DNS resolved 'loop.test' to non-public address 127.0.0.1:0"},
      {"mixed.test", "runtime HTTP DNS resolved 'mixed.test' to non-public address 10.0.0.1:0"},
      {"mapped.test", "runtime HTTP DNS resolved 'mapped.test' to non-public address [::ffff:192.168.0.1]:0"},
      {"empty.test", "runtime HTTP DNS returned no addresses for 'empty.test'"},
      {"unknown.test", "failed to lookup address information: Name or service not known"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_public_addresses(c.host, stub);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(resolved.has_value()) << c.host << ": " << resolved.error().message();
      ASSERT_EQ(resolved->size(), 2u);
      EXPECT_EQ(format_ip((*resolved)[0]), "8.8.8.8");
      EXPECT_EQ(format_ip((*resolved)[1]), "2606:4700::1111");
    } else {
      ASSERT_FALSE(resolved.has_value()) << c.host;
      EXPECT_EQ(resolved.error().message(), c.refusal);
      EXPECT_EQ(resolved.error().host(), c.host);
    }
  }
  EXPECT_EQ(queries, 6);
}

TEST(HttpResolver, AddressTextsAnswerThemselves) {
  int queries = 0;
  StubLookup stub{{}, &queries};
  EXPECT_TRUE(resolve_public_addresses("8.8.8.8", stub).has_value());
  auto refused = resolve_public_addresses("::1", stub);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "runtime HTTP DNS resolved '::1' to non-public address [::1]:0");
  EXPECT_EQ(queries, 0);
}

TEST(HttpResolver, SystemLookupReadsTheHostsFile) {
  auto answer = system_name_lookup("localhost");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  ASSERT_FALSE(answer->empty());
  EXPECT_TRUE(is_non_public_ip(answer->front()));
}

}  // namespace
}  // namespace zelk::adapters
