// The transport against real peers: python HTTP, HTTPS and proxy servers in
// a private network namespace of their own, where test names resolve through
// a test /etc/hosts and the only trusted CA is the test's. Each test re-runs
// itself inside `bwrap --unshare-net`; nothing can leave the machine.
#include <gtest/gtest.h>

#include <chrono>

#include "zelk/adapters/http_exchange.h"
#include "zelk/adapters/http_network_testing.h"
#include "zelk/adapters/http_transport.h"
#include "zelk/base/json_content.h"

namespace zelk::adapters {
namespace {

using namespace loopback;

// "status N: body" or the failure's text.
std::string fetch(const RuntimeHttpClient& client, std::string url, RuntimeHttpRequest request = {}) {
  request.url = std::move(url);
  auto response = send_runtime_http_request(client, std::move(request));
  if (!response) return response.error().message();
  return "status " + std::to_string(response->status) + ": " + response->body;
}

const std::string kTooLarge = "runtime HTTP response body exceeds 1048576 byte limit";

TEST(HttpLoopback, RefusesALoopbackNameUnlessPrivateNetworkIsAllowed) {
  in_private_network([] {
    EXPECT_EQ(fetch(make_client(false), "http://loop.test/echo?k=v"), not_sent("http://loop.test/echo"));
    EXPECT_EQ(fetch(make_client(false), "https://loop.test/echo"), not_sent("https://loop.test/echo"));
    EXPECT_EQ(server_log("_log"), "[]");
    EXPECT_EQ(fetch(make_client(true), "http://loop.test/status/201"), "status 201: status 201");
    EXPECT_EQ(fetch(make_client(true), "https://loop.test/status/200"), "status 200: status 200");
    EXPECT_EQ(fetch(make_client(true), "http://[::1]/status/200"), "status 200: status 200");
  });
}

TEST(HttpLoopback, ReachesAPublicNameThroughItsCheckedAddresses) {
  in_private_network([] {
    auto client = make_client(false);
    EXPECT_EQ(fetch(client, "http://public.test/status/200"), "status 200: status 200");
    EXPECT_EQ(fetch(client, "https://PUBLIC.test/status/200"), "status 200: status 200");
    EXPECT_EQ(fetch(client, std::string("http://") + kPublicAddress + "/status/200"), "status 200: status 200");
    EXPECT_EQ(fetch(client, "http://public6.test/status/200"), "status 200: status 200");
    EXPECT_EQ(fetch(client, std::string("http://[") + kPublicAddress6 + "]/status/200"), "status 200: status 200");
    // The hosts file knows no names with a trailing dot; a lookup that does
    // shows the name pinned as the URL writes it.
    RuntimeHttpClientOptions options;
    options.lookup = [](const std::string& host) -> std::expected<std::vector<IpAddress>, std::string> {
      if (host == "public.test.") return std::vector{*parse_ip_text(kPublicAddress)};
      return std::unexpected("unknown");
    };
    auto dotted = build_runtime_http_client(false, base::Environment(), options);
    ASSERT_TRUE(dotted.has_value());
    EXPECT_EQ(fetch(*dotted, "https://public.test./status/200"), "status 200: status 200");
  });
}

TEST(HttpLoopback, GuardsTheAddressActuallyConnected) {
  in_private_network([] {
    // The transport's own checks are bypassed here: only the connection guard stands.
    const std::optional<std::string> no_body;
    ExchangePlan plan;
    plan.url = "http://127.0.0.1/status/200";
    plan.display_url = plan.url;
    plan.body = &no_body;
    plan.guard_connections = true;
    plan.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    plan.connect_timeout = std::chrono::seconds(5);
    auto refused = perform_runtime_http_request(plan);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), not_sent(plan.url));
    // A name pinned to a checked public address connects there and nowhere else.
    plan.url = "http://loop.test/status/200";
    plan.pinned_addresses = {std::string("loop.test:80:") + kPublicAddress};
    auto pinned = perform_runtime_http_request(plan);
    ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
    EXPECT_EQ(server_log("_log"), "[\"/status/200\"]");
  });
}

TEST(HttpLoopback, TrustsTheSystemStoreOnly) {
  in_private_network([] {
    auto client = make_client(false);
    EXPECT_EQ(fetch(client, "https://public.test/status/200"), "status 200: status 200");
    EXPECT_EQ(fetch(client, "https://public.test:8443/status/200"), not_sent("https://public.test:8443/status/200"));
  });
}

TEST(HttpLoopback, GoesThroughTheProxyOnlyForCheckedTargets) {
  in_private_network([] {
    auto client = make_client(false, {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"http_proxy", "127.0.0.1:3128"}});
    EXPECT_EQ(fetch(client, "https://loop.test/status/200"), not_sent("https://loop.test/status/200"));
    EXPECT_EQ(fetch(client, "http://loop.test/status/200"), not_sent("http://loop.test/status/200"));
    EXPECT_EQ(server_log("_proxylog"), "[]");
    EXPECT_EQ(fetch(client, "https://public.test/status/200"), "status 200: status 200");
    EXPECT_EQ(fetch(client, "http://public.test/status/204"), "status 204: ");
    EXPECT_EQ(server_log("_proxylog"), "[\"public.test:443\", \"http://public.test/status/204\"]");
    auto direct = make_client(false, {{"HTTPS_PROXY", "http://127.0.0.1:3128"}, {"NO_PROXY", ".test"}});
    EXPECT_EQ(fetch(direct, "https://public.test/status/200"), "status 200: status 200");
    EXPECT_EQ(server_log("_proxylog"), "[\"public.test:443\", \"http://public.test/status/204\"]");
  });
}

TEST(HttpLoopback, SendsTheCallersHeadersInOrderAndAddsOnlyAcceptAndCredentials) {
  in_private_network([] {
    auto client = make_client(false);
    auto response = send_runtime_http_request(
        client, RuntimeHttpRequest{.method = RuntimeHttpMethod::kPost,
                                   .url = "https://user:p%40ss@public.test/echo",
                                   .headers = {{"X-A", "1"}, {" X-B ", " two\t"}, {"x-a", "3"}, {"Empty", ""}},
                                   .body = std::string("{\"k\":1}")});
    ASSERT_TRUE(response.has_value()) << response.error().message();
    auto echo = base::parse_json_content(response->body);
    ASSERT_TRUE(echo.has_value()) << response->body;
    std::string method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [name, value] : echo->as_object()) {
      if (name == "method") method = value.as_string();
      if (name == "body") body = value.as_string();
      if (name == "headers") {
        for (const auto& pair : value.as_array()) {
          headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
        }
      }
    }
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(body, "{\"k\":1}");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "public.test"},  {"Accept", "*/*"}, {"Authorization", "Basic dXNlcjpwQHNz"},
        {"X-A", "1"},             {"X-B", "two"},    {"x-a", "3"},
        {"Empty", ""},            {"Content-Length", "7"},
    };
    EXPECT_EQ(headers, expected);

    response = send_runtime_http_request(
        client, RuntimeHttpRequest{.url = "http://public.test/echo", .headers = {{"Accept", "application/json"}}});
    ASSERT_TRUE(response.has_value()) << response.error().message();
    EXPECT_NE(response->body.find("[\"Accept\", \"application/json\"]"), std::string::npos) << response->body;
    EXPECT_EQ(response->body.find("*/*"), std::string::npos) << response->body;

    EXPECT_EQ(fetch(client, "http://public.test/echo", RuntimeHttpRequest{.headers = {{"A", "1"}, {"B", "2"}, {"C", "\x01"}}}),
              "invalid runtime HTTP header value for 'C': failed to parse header value");
    EXPECT_EQ(server_log("_log"), "[\"/echo\", \"/echo\"]");
  });
}

TEST(HttpLoopback, LimitsTheBodyWhetherDeclaredOrChunked) {
  in_private_network([] {
    auto client = make_client(false);
    const std::string exact(1048576, 'a');
    EXPECT_EQ(fetch(client, "http://public.test/size/1048576"), "status 200: " + exact);
    EXPECT_EQ(fetch(client, "https://public.test/size/1048577"), kTooLarge);
    EXPECT_EQ(fetch(client, "http://public.test/chunked/1048576"), "status 200: " + std::string(1048576, 'b'));
    EXPECT_EQ(fetch(client, "https://public.test/chunked/1048577"), kTooLarge);
    // Declared too large: refused on the head, though only five bytes follow.
    EXPECT_EQ(fetch(client, "http://public.test/cl/1048577"), kTooLarge);
  });
}

TEST(HttpLoopback, ReadsContentLengthByItsOwnRules) {
  in_private_network([] {
    auto client = make_client(false);
    const std::string prefix = "runtime HTTP transport returned invalid output: invalid Content-Length header: ";
    struct Case {
      const char* raw;  // percent-encoded into the path
      std::string outcome;
    };
    const Case cases[] = {
        {"5", "status 200: hello"},
        {"%2B5", "status 200: hello"},
        {"3", "status 200: hel"},
        {"", prefix + "cannot parse integer from empty string"},
        {"abc", prefix + "invalid digit found in string"},
        {"-1", prefix + "invalid digit found in string"},
        {"5,5", prefix + "invalid digit found in string"},
        {"5%205", prefix + "invalid digit found in string"},
        {"5x", prefix + "invalid digit found in string"},
        {"99999999999999999999", prefix + "number too large to fit in target type"},
        {"5%80", prefix + "failed to convert header to a str"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(fetch(client, std::string("http://public.test/cl/") + c.raw), c.outcome) << c.raw;
    }
  });
}

TEST(HttpLoopback, ReturnsEveryStatusAndFollowsNoRedirect) {
  in_private_network([] {
    auto client = make_client(false);
    EXPECT_EQ(fetch(client, "http://public.test/redirect"), "status 302: moved");
    EXPECT_EQ(fetch(client, "http://public.test/status/404"), "status 404: status 404");
    EXPECT_EQ(fetch(client, "https://public.test/status/500"), "status 500: status 500");
    EXPECT_EQ(fetch(client, "http://public.test/status/204"), "status 204: ");
    EXPECT_EQ(fetch(client, "http://public.test/bytes/61fffe62e282"), "status 200: a\uFFFD\uFFFDb\uFFFD");
    EXPECT_EQ(server_log("_log"),
              "[\"/redirect\", \"/status/404\", \"/status/500\", \"/status/204\", \"/bytes/61fffe62e282\"]");
  });
}

TEST(HttpLoopback, EndsSilentAndCutOffExchanges) {
  in_private_network([] {
    auto client = make_client(false, {}, std::chrono::milliseconds(1500));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(client, "http://public.test:81/"), not_sent("http://public.test:81/"));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(1400));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(fetch(client, "http://public.test/stall"),
              "runtime HTTP transport returned invalid output: error decoding response body");
    EXPECT_EQ(fetch(client, "http://public.test/short"),
              "runtime HTTP transport returned invalid output: error decoding response body");
  });
}

}  // namespace
}  // namespace zelk::adapters
