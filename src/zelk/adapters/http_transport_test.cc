/*
 * Exercises the client without leaving the machine. Most tests send through
 * `client_behind_dead_proxy`, whose proxy port refuses connections: a URL that passes the checks
 * ends in the "error sending request" text, and a refused one in its own message. `outcome`
 * reduces both to one string, so tables of URLs can be compared with expected texts. The remaining
 * tests cover the lookup deadline, the wording of the errors, the bearer-token rules and the
 * default options.
 */
#include "zelk/adapters/http_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "zelk/adapters/http_network_testing.h"

namespace zelk::adapters {
namespace {

using loopback::not_sent;

// A loopback port nothing listens on: bound once, then closed.
int closed_port() {
  // `address` is zero-initialised, so `bind` asks for port 0 and the kernel picks a free one.
  // `getsockname` then reads back which port that was.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Every request goes to a proxy that refuses connections, so a URL that
// passes the checks fails with "error sending request" without leaving the
// machine, and names resolve from a table.
RuntimeHttpClient client_behind_dead_proxy(bool allow_private_network) {
  // `ALL_PROXY` applies to http and https alike, so one entry covers the URLs of both schemes in
  // these tests.
  base::Environment env(base::Environment::Map{{"ALL_PROXY", "http://127.0.0.1:" + std::to_string(closed_port())}});
  RuntimeHttpClientOptions options;
  options.total_timeout = std::chrono::seconds(5);
  options.lookup = [](const std::string& host) -> std::expected<std::vector<IpAddress>, std::string> {
    if (host == "public.test" || host == "localhost.example.com") return std::vector{*parse_ip_text("100.128.0.1")};
    if (host == "loop.test") return std::vector{*parse_ip_text("127.0.0.1")};
    return std::unexpected("failed to lookup address information: Name or service not known");
  };
  auto client = build_runtime_http_client(allow_private_network, env, options);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return *client;
}

// The message alone is returned on failure, so a test sees what a user would read, including which
// URL parts are left out of it.
std::string outcome(const RuntimeHttpClient& client, const std::string& url) {
  auto response = send_runtime_http_request(client, RuntimeHttpRequest{.url = url});
  if (response) return "status " + std::to_string(response->status);
  return response.error().message();
}

TEST(HttpTransport, RefusesUrlsAndSchemesBeforeAnyConnection) {
  auto client = client_behind_dead_proxy(false);
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"ftp://example.com/file", "unsupported runtime HTTP url scheme 'ftp': only http and https are allowed"},
      {"FTP://example.com/file", "unsupported runtime HTTP url scheme 'ftp': only http and https are allowed"},
      {"mailto:someone@example.com", "unsupported runtime HTTP url scheme 'mailto': only http and https are allowed"},
      {"ftp://[::1", "invalid runtime HTTP url: invalid IPv6 address"},
      {"example.com/path", "invalid runtime HTTP url: relative URL without a base"},
      {"http://", "invalid runtime HTTP url: empty host"},
      {"http://exa mple.com/", "invalid runtime HTTP url: invalid domain character"},
      {"http://example.com:99999/", "invalid runtime HTTP url: invalid port number"},
      {"http://1.2.3.256/", "invalid runtime HTTP url: invalid IPv4 address"},
      {"http://xn--a.example/", "invalid runtime HTTP url: invalid international domain name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(client, c.url), c.error) << c.url;
    auto checked = check_runtime_http_url(client, c.url);
    // Stops the test here on success, because reading `error()` of a result that holds a value is
    // undefined.
    ASSERT_FALSE(checked.has_value()) << c.url;
    EXPECT_EQ(checked.error().message(), c.error);
  }
}

TEST(HttpTransport, GuardsHostsUnlessPrivateNetworkIsAllowed) {
  auto guarded = client_behind_dead_proxy(false);
  auto open = client_behind_dead_proxy(true);
  struct Case {
    const char* url;
    const char* refused_host;  // nullptr: passes the host tests
    const char* sent_as;
  };
  const Case cases[] = {
      {"http://LOCALHOST./", "localhost.", "http://localhost./"},
      {"http://localhost:8080/", "localhost", "http://localhost:8080/"},
      {"http://api.localhost/", "api.localhost", "http://api.localhost/"},
      {"http://Metadata.Google.Internal./", "metadata.google.internal.", "http://metadata.google.internal./"},
      {"http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1/"},
      {"http://0.0.0.0/", "0.0.0.0", "http://0.0.0.0/"},
      {"http://0/", "0.0.0.0", "http://0.0.0.0/"},
      {"http://0x7f.1/", "127.0.0.1", "http://127.0.0.1/"},
      {"http://10.1.2.3/", "10.1.2.3", "http://10.1.2.3/"},
      {"http://169.254.1.1/", "169.254.1.1", "http://169.254.1.1/"},
      {"http://172.31.255.255/", "172.31.255.255", "http://172.31.255.255/"},
      {"http://192.0.0.9/", "192.0.0.9", "http://192.0.0.9/"},
      {"http://198.19.255.255/", "198.19.255.255", "http://198.19.255.255/"},
      {"http://239.255.255.255/", "239.255.255.255", "http://239.255.255.255/"},
      {"http://255.255.255.255/", "255.255.255.255", "http://255.255.255.255/"},
      {"http://[::1]/", "[::1]", "http://[::1]/"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", "http://[::ffff:7f00:1]/"},
      {"http://[64:ff9b::a00:1]/", "[64:ff9b::a00:1]", "http://[64:ff9b::a00:1]/"},
      {"http://[2002:a00:1::]/", "[2002:a00:1::]", "http://[2002:a00:1::]/"},
      {"http://100.128.0.1/", nullptr, "http://100.128.0.1/"},
      {"http://172.32.0.1/", nullptr, "http://172.32.0.1/"},
      {"http://198.20.0.1/", nullptr, "http://198.20.0.1/"},
      {"http://[::2]/", nullptr, "http://[::2]/"},
      {"http://[fec0::1]/", nullptr, "http://[fec0::1]/"},
      {"http://localhost.example.com/", nullptr, "http://localhost.example.com/"},
  };
  for (const auto& c : cases) {
    // A guarded client names the refused host; a URL that passes gets as far as the dead proxy and
    // fails there.
    const std::string expected = c.refused_host != nullptr
                                     ? "runtime HTTP url host '" + std::string(c.refused_host) + "' is not publicly routable"
                                     : not_sent(c.sent_as);
    EXPECT_EQ(outcome(guarded, c.url), expected) << c.url;
    // With private networks allowed, the refused rows reach the proxy as well, which shows that
    // the guard alone stopped them.
    EXPECT_EQ(outcome(open, c.url), not_sent(c.sent_as)) << c.url;
    // The same host test without sending anything.
    auto checked = check_runtime_http_url(guarded, c.url);
    EXPECT_EQ(checked.has_value(), c.refused_host == nullptr) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error().message(), expected);
    }
    EXPECT_TRUE(check_runtime_http_url(open, c.url).has_value()) << c.url;
  }
}

// The proxy would resolve these names itself, yet a guarded client still looks them up first. The
// expected texts also show that user-info, query and fragment stay out of messages: "/x?token=1"
// is reported as "/x".
TEST(HttpTransport, ChecksNamesWholeBeforeUsingAProxy) {
  auto guarded = client_behind_dead_proxy(false);
  EXPECT_EQ(outcome(guarded, "https://public.test/a?q=secret#f"), not_sent("https://public.test/a"));
  // A refused name and an unknown one end alike: the cause stays out of the text.
  EXPECT_EQ(outcome(guarded, "https://loop.test/"), not_sent("https://loop.test/"));
  EXPECT_EQ(outcome(guarded, "https://user:pw@unknown.test/x?token=1"), not_sent("https://unknown.test/x"));
}

// The lookup takes 3 s and the budget is 300 ms. The limit of 2 s lies between them, so the test
// fails if the send waits for the lookup, while a slow machine still has room.
TEST(HttpTransport, AnUnansweredLookupEndsAtTheDeadline) {
  RuntimeHttpClientOptions options;
  options.total_timeout = std::chrono::milliseconds(300);
  options.lookup = [](const std::string&) -> std::expected<std::vector<IpAddress>, std::string> {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return std::vector{*parse_ip_text("100.128.0.1")};
  };
  // Here the client gets a default environment in place of the proxy variable; the send ends in
  // the lookup, before a connection would be needed.
  auto client = build_runtime_http_client(false, base::Environment(), options);
  ASSERT_TRUE(client.has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(*client, "https://slow.test/"), not_sent("https://slow.test/"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// An open client with an address literal needs no lookup, so the header checks alone decide the
// result. Fields are checked in order: "C D" fails for its space, and the bad value of "E" behind
// it is not reached.
TEST(HttpTransport, RefusesTheFirstBadHeaderBeforeConnecting) {
  auto client = client_behind_dead_proxy(true);
  RuntimeHttpRequest request{.url = "http://100.128.0.1/",
                             .headers = {{"A", "1"}, {"B", "2"}, {"C D", "3"}, {"E", "bad\n"}}};
  auto response = send_runtime_http_request(client, request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(),
            "invalid runtime HTTP header name 'C D': header names must be HTTP token characters");
  // One field more than the 32768 allowed. The count is tested before the fields themselves, and
  // the failure is reported as a request that could not be built.
  request.headers.assign(32769, {"X", "1"});
  response = send_runtime_http_request(client, request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "runtime HTTP transport failed: builder error for url (http://100.128.0.1/)");
}

// Pins the wording of the errors, built directly from their factory functions, so that a change to
// a text has to be made here as well.
TEST(HttpTransport, RendersEveryErrorWithItsFixedText) {
  struct Case {
    RuntimeHttpError error;
    const char* text;
  };
  const Case cases[] = {
      {RuntimeHttpError::invalid_url(UrlError::kEmptyHost), "invalid runtime HTTP url: empty host"},
      {RuntimeHttpError::transport_failed("x"), "runtime HTTP transport failed: x"},
      {RuntimeHttpError::request_not_sent("https://a.test/p"),
       "runtime HTTP transport failed: error sending request for url (https://a.test/p)"},
      {RuntimeHttpError::request_not_built("https://a.test/p"),
       "runtime HTTP transport failed: builder error for url (https://a.test/p)"},
      {RuntimeHttpError::body_not_read(), "runtime HTTP transport returned invalid output: error decoding response body"},
      {RuntimeHttpError::response_too_large(1048576), "runtime HTTP response body exceeds 1048576 byte limit"},
      {RuntimeHttpError::unsupported_scheme("ftp"),
       "unsupported runtime HTTP url scheme 'ftp': only http and https are allowed"},
      {RuntimeHttpError::host_not_publicly_routable("<missing>"),
       "runtime HTTP url host '<missing>' is not publicly routable"},
      {RuntimeHttpError::invalid_header_name("n", "m"), "invalid runtime HTTP header name 'n': m"},
      {RuntimeHttpError::invalid_header_value("n", "m"), "invalid runtime HTTP header value for 'n': m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_runtime_http_error(c.error), c.text);
  }
}

TEST(HttpTransport, TellsWhereABearerTokenMayGo) {
  struct Case {
    const char* url;
    bool token_allowed;
    const char* origin;  // nullptr: none
  };
  const Case cases[] = {
      {"https://api.example.com/v1?x=1", true, "https://api.example.com"},
      {"HTTPS://API.example.com:443/", true, "https://api.example.com"},
      {"https://api.example.com:8443/", true, "https://api.example.com:8443"},
      {"http://api.example.com/", false, "http://api.example.com"},
      {"http://localhost:8787/", true, "http://localhost:8787"},
      {"http://LOCALHOST./", true, "http://localhost."},
      {"http://app.localhost/", true, "http://app.localhost"},
      {"http://127.0.0.2:9000/", true, "http://127.0.0.2:9000"},
      {"http://[::1]:9000/", true, "http://[::1]:9000"},
      {"http://10.0.0.1/", false, "http://10.0.0.1"},
      {"http://localhost.example.com/", false, "http://localhost.example.com"},
      {"ftp://localhost/", false, nullptr},
      {"not a url", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_https_or_loopback_http(c.url), c.token_allowed) << c.url;
    auto origin = runtime_http_origin(c.url);
    if (c.origin == nullptr) {
      EXPECT_FALSE(origin.has_value()) << c.url;
    } else {
      // An absent origin turns into an empty string here, which differs from the expected text and
      // fails with the URL shown instead of throwing.
      EXPECT_EQ(origin.value_or(""), c.origin) << c.url;
    }
  }
}

TEST(HttpTransport, DefaultsToTheFixedTimeouts) {
  const RuntimeHttpClientOptions options;
  EXPECT_EQ(options.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(options.connect_timeout, std::chrono::seconds(10));
  // An empty `lookup` is what makes `build_runtime_http_client` put the system resolver in.
  EXPECT_FALSE(options.lookup);
}

}  // namespace
}  // namespace zelk::adapters
