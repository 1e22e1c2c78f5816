/*
 * Checks the http adapter at two levels. The HttpAdapter tests call the helpers directly, or run
 * the whole adapter on requests it must refuse. The HttpAdapterLoopback tests run it inside
 * loopback::in_private_network against test servers, where an echo route returns the request it
 * saw as JSON and server_log shows which paths were reached. Requests come from http_request,
 * which delivers kSecret as API_TOKEN, so a case can prove both that the value was put in and that
 * it was redacted from what came back.
 */
#include "zelk/adapters/http_adapter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/test_support.h"
#include "zelk/adapters/http_network_testing.h"
#include "zelk/adapters/http_text.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/process/credential_observation.h"

namespace zelk::adapters {
namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

// The value behind API_TOKEN in the requests built here. Where the adapter would show it, the
// tests expect "[redacted-credential]".
constexpr const char* kSecret = "tok-5ecret";

// Leaves the optional parts of the source truly absent: no method means the adapter picks its
// default, and an empty header map leaves the headers unset. The step is named "fetch", yet the
// expected errors say 'http', because the adapter reports failures under its own fixed name.
AdapterRequest http_request(std::string url, std::optional<std::string> method = std::nullopt,
                            std::map<std::string, std::string> headers = {}) {
  AdapterRequest request;
  request.source.type = parser::SourceKind::kHttp;
  parser::SourceHttp http;
  http.url = std::move(url);
  http.method = std::move(method);
  if (!headers.empty()) http.headers = std::move(headers);
  request.source.http = std::move(http);
  request.name = "fetch";
  request.credential.process_env = {{"API_TOKEN", kSecret}};
  return request;
}

// Sets the source's half of the consent always and the operator's half only when a grant is given,
// so a case can ask for private access without having it. Works on a copy of the request.
AdapterRequest with_private_network(AdapterRequest request, std::optional<std::string> grant) {
  request.source.http->allow_private_network = true;
  if (grant) request.env.set(std::string(kHttpPrivateNetworkGrantVariable), *grant);
  return request;
}

// The "output: " prefix keeps an unexpected success from ever matching an expected error text, and
// puts the body into the failure message.
std::string error_text(const std::expected<SkillOutput, RuntimeError>& result) {
  return result ? "output: " + result->stdout_text : result.error().message();
}

// The rows stop at different checks along the adapter's path, from the source kind to the
// credential check on the finished URL. They need no server, since each refusal is decided before
// the send.
TEST(HttpAdapter, RefusesBadSourcesAndInputsBeforeAnythingIsSent) {
  const std::string failed = "skill 'http' failed: ";
  AdapterRequest wrong_kind = http_request("https://public.test/");
  wrong_kind.source.type = parser::SourceKind::kMcp;
  AdapterRequest no_block = http_request("https://public.test/");
  no_block.source.http.reset();
  AdapterRequest unsafe = http_request("https://public.test/items/{id}");
  // The slash makes the value unfit for a path segment, and the error quotes the value. That is
  // what brings the secret into an error text, where it must come out redacted.
  unsafe.inputs = {{"id", std::string("a/") + kSecret}};
  AdapterRequest not_a_number = http_request("https://public.test/items", "post");
  // NaN is a number, so it passes as an input and fails only when the body is written. The
  // lower-case "post" is accepted on the way there.
  not_a_number.inputs = {{"x", std::nan("")}};
  AdapterRequest user_info = http_request("http://user:pw@public.test/echo");
  // The host is loopback but the source never asked for private access, so the header secret is
  // refused over http just as it would be for a public host.
  AdapterRequest loopback_without_grant = http_request("http://127.0.0.1/echo", {}, {{"A", "${secret:API_TOKEN}"}});
  struct Case {
    const char* name;
    AdapterRequest request;
    std::string expected;
  };
  const Case cases[] = {
      {"another kind", wrong_kind, "unsupported adapter 'mcp'"},
      {"no http block", no_block, failed + "http source is missing its http config"},
      {"unknown method", http_request("https://public.test/", "fetch"), failed + "unsupported http method FETCH"},
      {"unclosed secret reference", http_request("https://public.test/", {}, {{"A", "Bearer ${secret:API_TOKEN"}}),
       failed + "http header secret reference is missing a closing '}'"},
      {"undelivered secret", http_request("https://public.test/", {}, {{"A", "Bearer ${secret:OTHER}"}}),
       failed + "http header references secret OTHER, which was not delivered to this run"},
      {"private network without a grant", with_private_network(http_request("http://127.0.0.1/"), std::nullopt),
       failed + "http source requested private-network access but operator grant ZELK_HTTP_ALLOW_PRIVATE_NETWORK=1 "
                "is not set"},
      {"private network with grant 0", with_private_network(http_request("http://127.0.0.1/"), "0"),
       failed + "http source requested private-network access but operator grant ZELK_HTTP_ALLOW_PRIVATE_NETWORK=1 "
                "is not set"},
      {"unclosed placeholder", http_request("https://public.test/{id"),
       failed + "http url has an unclosed '{' path placeholder"},
      {"placeholder without input", http_request("https://public.test/{id}"),
       failed + "http url path placeholder {id} has no matching scalar input"},
      {"an unsafe value is shown without the secret in it", unsafe,
       failed + "http url path placeholder {id} value is not a safe path segment: a/[redacted-credential]"},
      {"a body JSON cannot hold", not_a_number,
       failed + "serializing http request body: non-finite numbers are not valid JSON"},
      {"a secret header over http", http_request("http://public.test/echo", {}, {{"A", "${secret:API_TOKEN}"}}),
       failed + "http source sends credentials only over https"},
      {"user-info over http", user_info, failed + "http source sends credentials only over https"},
      {"a secret to loopback http without private network", loopback_without_grant,
       failed + "http source sends credentials only over https"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(run_http_adapter(c.request)), c.expected) << c.name;
  }
}

TEST(HttpAdapter, ResolvesSecretReferencesInHeaderValues) {
  // The entry with an empty name is there to show that "${secret:}" is a valid reference which
  // looks up the empty name, rather than a syntax error.
  const base::Environment::Map delivered = {{"API_TOKEN", "tok"}, {"", "empty-name"}, {"B", "bee"}};
  struct Case {
    std::string value;
    std::string expected;  // the resolved value, or the error's text
  };
  // "${secret text}" lacks the colon and stays as it is. The space in "${secret: API_TOKEN}" is
  // part of the name, hence the two spaces in its error text.
  const Case cases[] = {
      {"Bearer ${secret:API_TOKEN}", "Bearer tok"},
      {"${secret:API_TOKEN}-${secret:B}!", "tok-bee!"},
      {"${secret:}", "empty-name"},
      {"plain ${secret text}", "plain ${secret text}"},
      {"Bearer ${secret:API_TOKEN", "skill 'http' failed: http header secret reference is missing a closing '}'"},
      {"${secret: API_TOKEN}",
       "skill 'http' failed: http header references secret  API_TOKEN, which was not delivered to this run"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_header_secret_references("Authorization", c.value, delivered);
    EXPECT_EQ(resolved ? resolved->second : resolved.error().message(), c.expected) << c.value;
    // The header name must pass through unchanged; references are replaced only in the value.
    if (resolved) EXPECT_EQ(resolved->first, "Authorization");
  }
}

TEST(HttpAdapter, ReadsThePrivateNetworkGrant) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {" On ", true},  {"1", true},      {"TRUE", true},     {"yes", true},      {"\u00a0on\t", true},
      {"0", false},    {"", false},      {"enabled", false}, {"1 1", false},     {std::nullopt, false},
  };
  for (const auto& [value, granted] : cases) {
    base::Environment env;
    // An absent value leaves the variable unset, which is a different path in the adapter from an
    // empty string, though both mean no grant.
    if (value) env.set(std::string(kHttpPrivateNetworkGrantVariable), *value);
    EXPECT_EQ(http_private_network_granted(env), granted) << value.value_or("(absent)");
  }
}

TEST(HttpAdapter, FillsPathPlaceholdersWithEncodedScalarInputs) {
  // The rejected value is appended as it is, so an empty value leaves the text ending in a colon
  // and a space. Nothing is redacted here, because the helper is called directly.
  const std::string unsafe = "skill 'http' failed: http url path placeholder {id} value is not a safe path segment: ";
  const std::string no_input = "skill 'http' failed: http url path placeholder {id} has no matching scalar input";
  struct Case {
    std::string url;
    JsonObject inputs;
    std::string expected;  // the filled URL, or the error's text
    // Names expected to be left over, in the object's order. Empty means the placeholders used up
    // every input; rows that expect an error never look at it.
    std::vector<std::string> remaining = {};
  };
  // Among the less obvious rows: a repeated placeholder uses its input twice; "..." is allowed
  // while "." and ".." are not; ":", "@" and "\" are encoded rather than refused; a lone "}" in
  // the URL is literal. Null and an array count as no input at all.
  const Case cases[] = {
      {"https://h/items/{id}", {{"id", 42}, {"q", "x"}}, "https://h/items/42", {"q"}},
      {"https://h/{id}/{id}", {{"id", "a"}}, "https://h/a/a"},
      {"https://h/{id}", {{"id", 1.5}}, "https://h/1.5"},
      {"https://h/{id}", {{"id", true}}, "https://h/true"},
      {"https://h/{id}", {{"id", "evil.example:81@x\\y"}}, "https://h/evil.example%3A81%40x%5Cy"},
      {"https://h/{id}", {{"id", "..."}}, "https://h/..."},
      {"https://h/a}b?c=1", {{"id", 1}}, "https://h/a}b?c=1", {"id"}},
      {"https://h/{id}", {{"id", "a/b"}}, unsafe + "a/b"},
      {"https://h/{id}", {{"id", ""}}, unsafe},
      {"https://h/{id}", {{"id", "50%"}}, unsafe + "50%"},
      {"https://h/{id}", {{"id", "a b"}}, unsafe + "a b"},
      {"https://h/{id}", {{"id", "a?b"}}, unsafe + "a?b"},
      {"https://h/{id}", {{"id", "."}}, unsafe + "."},
      {"https://h/{id}", {{"id", ".."}}, unsafe + ".."},
      {"https://h/{id}", {{"id", JsonValue()}}, no_input},
      {"https://h/{id}", {{"id", JsonArray{1}}}, no_input},
      {"https://h/{id}", {}, no_input},
      {"https://h/{id", {{"id", 1}}, "skill 'http' failed: http url has an unclosed '{' path placeholder"},
  };
  for (const Case& c : cases) {
    auto filled = fill_url_path_placeholders(c.url, c.inputs);
    EXPECT_EQ(filled ? filled->url : filled.error().message(), c.expected) << c.url;
    // An error row is finished once its text has been compared, as there is no filled URL to
    // inspect.
    if (!filled) continue;
    std::vector<std::string> remaining;
    for (const auto& [name, value] : filled->remaining) remaining.push_back(name);
    EXPECT_EQ(remaining, c.remaining) << c.url;
  }
}

// Uses Node's encodeURIComponent as the reference instead of a hand-written table: both sides
// encode the same samples and the results must agree byte for byte.
TEST(HttpAdapter, EncodesPlaceholderValuesAsEncodeUriComponentDoes) {
  std::string printable;
  // Collects the ASCII characters from "!" to "~" except the seven that placeholders refuse, since
  // those would give an error instead of an encoding. The space is refused too, but lies outside
  // the range.
  for (char c = '!'; c <= '~'; ++c) {
    if (std::string_view("/?#%{}").find(c) == std::string_view::npos) printable += c;
  }
  // Beyond ASCII, the samples have characters of two, three and four UTF-8 bytes, and the control
  // characters tab and 0x7f. Each byte of a multi-byte character needs its own escape.
  const std::vector<std::string> samples = {printable, "\u00e9t\u00e9", "\u65e5\u672c", "\U0001F600", "a\tb\x7f",
                                            "\u00ff\u0100", "..."};
  JsonArray texts(samples.begin(), samples.end());
  zelk::testing::RunOptions options;
  // The samples go in and come back as JSON, so no quoting on a command line can alter them.
  options.stdin_text = *base::to_compact_json(JsonValue(texts));
  auto node = zelk::testing::run_program(
      "/usr/bin/node",
      {"-e", "const t = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
             "process.stdout.write(JSON.stringify(t.map(encodeURIComponent)));"},
      options);
  ASSERT_EQ(node.status, 0) << node.err;
  auto encoded = base::deserialize_json_value(node.out);
  ASSERT_TRUE(encoded.has_value()) << node.out;
  // Must hold before the loop, which indexes both lists in step.
  ASSERT_EQ(encoded->as_array().size(), samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    auto filled = fill_url_path_placeholders("https://h/{v}", {{"v", samples[i]}});
    ASSERT_TRUE(filled.has_value()) << filled.error().message();
    // The fixed prefix is added to Node's result because the helper returns the whole URL, not
    // just the encoded value.
    EXPECT_EQ(filled->url, "https://h/" + encoded->as_array()[i].as_string()) << samples[i];
  }
}

TEST(HttpAdapter, AppendsScalarInputsAsAFormEncodedQueryInNameOrder) {
  struct Case {
    std::string url;
    JsonObject remaining;
    std::string expected;
  };
  // Names come out sorted, so n precedes q although q is written first. A URL that already has a
  // query is continued with "&", and when only null, arrays or objects remain it is left
  // unchanged. The last row fixes the form encoding: "*", "-", "." and "_" stay, while "~", "!",
  // the quote and the parentheses are escaped, which encodeURIComponent would leave alone.
  const Case cases[] = {
      {"https://h/s", {{"q", "a b"}, {"n", 3}, {"list", JsonArray{1}}}, "https://h/s?n=3&q=a+b"},
      {"https://h/s?x=1", {{"q", "a"}}, "https://h/s?x=1&q=a"},
      {"https://h/s", {{"list", JsonArray{1}}, {"none", JsonValue()}, {"obj", JsonObject{}}}, "https://h/s"},
      {"https://h/s", {}, "https://h/s"},
      {"https://h/s", {{"a b", "x&y=z"}, {"t", true}}, "https://h/s?a+b=x%26y%3Dz&t=true"},
      {"https://h/s", {{"k", "*-._~!'()\u00e9+/"}}, "https://h/s?k=*-._%7E%21%27%28%29%C3%A9%2B%2F"},
  };
  for (const Case& c : cases) EXPECT_EQ(append_query_inputs(c.url, c.remaining), c.expected) << c.expected;
}

TEST(HttpAdapter, SerializesTheRemainingInputsAsOneJsonObject) {
  EXPECT_EQ(*serialize_http_body({}), "{}");
  // Members come out in name order. Arrays, objects and null are kept here, whereas the query form
  // drops them.
  EXPECT_EQ(*serialize_http_body({{"b", JsonArray{1, "x"}}, {"a", JsonObject{{"k", JsonValue()}}}}),
            R"({"a":{"k":null},"b":[1,"x"]})");
}

// Parses a fixed document, so separate calls give equal observations. The loopback test puts one
// into the request and serializes another as the expected metadata.
process::CredentialDeliveryObservation observation() {
  auto read = process::read_credential_delivery_observation(
      R"({"schema":"zelk.credential_delivery.observation.v1","observation_id":"o","request_id":"r",)"
      R"("status":"delivered","harness_ref":{"type":"harness","uri":"h"},"profile_id":"p","provider":"v",)"
      R"("purpose":"provider_api","credential_refs":[],"delivered_roles":[],"observed_at":"t"})");
  EXPECT_TRUE(read.has_value());
  return *read;
}

// The request the echo route saw: method, target, headers and body.
struct Echo {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Reads the echo route's JSON back from the step's stdout. That text has already been redacted, so
// a header that carried the secret shows the replacement, not what the server received.
Echo echoed(const SkillOutput& output) {
  Echo echo;
  auto value = base::deserialize_json_value(output.stdout_text);
  EXPECT_TRUE(value.has_value()) << output.stdout_text;
  if (!value) return echo;
  echo.method = value->find("method")->as_string();
  echo.target = value->find("target")->as_string();
  echo.body = value->find("body")->as_string();
  // Headers arrive as a list of pairs rather than an object, which keeps repeated names visible.
  for (const JsonValue& pair : value->find("headers")->as_array()) {
    echo.headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
  }
  return echo;
}

// Finds the first header with exactly this spelling; case matters here, unlike in HTTP itself.
std::optional<std::string> header(const Echo& echo, std::string_view name) {
  for (const auto& [n, v] : echo.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Follows one GET through the full path: placeholder, query, secret header, redaction and
// metadata.
TEST(HttpAdapterLoopback, SendsOneRequestAndRedactsTheEchoedSecret) {
  loopback::in_private_network([] {
    AdapterRequest request = http_request("https://public.test/echo/{id}?x=1", "get",
                                          {{"Authorization", "Bearer ${secret:API_TOKEN}"}, {"X-Plain", "p"}});
    request.inputs = {{"id", "in"}, {"q", "a b"}, {"n", 3}, {"list", JsonArray{1}}};
    // The overlay and the plain inputs both hold "id", and the overlay has to win.
    request.input_overlay = {{"id", "over@lay"}};
    request.credential.observation = observation();
    auto output = run_http_adapter(request);
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->status, SkillOutputStatus::kSuccess);
    EXPECT_EQ(output->exit_code, 0);
    EXPECT_EQ(output->stderr_text, "");
    // Searched in the raw output, before any parsing, so the secret would be found in whichever
    // part of the echo it appeared.
    EXPECT_EQ(output->stdout_text.find(kSecret), std::string::npos) << output->stdout_text;
    const Echo echo = echoed(*output);
    EXPECT_EQ(echo.method, "GET");
    // "over@lay" is encoded into the path and leaves the inputs. The URL already has "?x=1", so n
    // and q follow with "&" in name order, and the list is skipped.
    EXPECT_EQ(echo.target, "/echo/over%40lay?x=1&n=3&q=a+b");
    EXPECT_EQ(header(echo, "Authorization"), "Bearer [redacted-credential]");
    EXPECT_EQ(header(echo, "X-Plain"), "p");
    // A GET has no body, so the adapter must not add its default content type.
    EXPECT_EQ(header(echo, "content-type"), std::nullopt);
    EXPECT_EQ(output->metadata.at("http_status"), JsonValue("200"));
    const JsonArray expected{process::serialize_credential_delivery_observation(observation())};
    EXPECT_EQ(output->metadata.at("credential_delivery_observations"), JsonValue(expected));
  });
}

// Covers the three methods with a body, each written in a different case. The inputs that the path
// did not use become the JSON body.
TEST(HttpAdapterLoopback, SendsTheRemainingInputsAsAJsonBody) {
  loopback::in_private_network([] {
    struct Case {
      std::string method;
      std::map<std::string, std::string> headers;
      JsonObject inputs;
      std::string body;
      std::vector<std::pair<std::string, std::string>> content_types;
    };
    // With no inputs the body is still "{}". The PUT row brings its own "Content-Type", which must
    // be kept, and no default may be added beside it.
    const Case cases[] = {
        {"post", {}, {}, "{}", {{"content-type", "application/json"}}},
        {"PUT", {{"Content-Type", "text/plain"}}, {{"id", 7}, {"a", JsonArray{1}}}, R"({"a":[1]})",
         {{"Content-Type", "text/plain"}}},
        {"Patch", {}, {{"id", 7}, {"b", "x"}}, R"({"b":"x"})", {{"content-type", "application/json"}}},
    };
    for (const Case& c : cases) {
      AdapterRequest request = http_request("https://public.test/echo/{id}", c.method, c.headers);
      request.inputs = c.inputs;
      // The URL's placeholder needs an id in every row. It is used up by the path, so adding it
      // does not change the expected body.
      if (!request.inputs.contains("id")) request.inputs["id"] = 7;
      auto output = run_http_adapter(request);
      ASSERT_TRUE(output.has_value()) << output.error().message();
      const Echo echo = echoed(*output);
      EXPECT_EQ(echo.method, ascii_upper(c.method));
      EXPECT_EQ(echo.target, "/echo/7");
      EXPECT_EQ(echo.body, c.body) << c.method;
      std::vector<std::pair<std::string, std::string>> content_types;
      for (const auto& [name, value] : echo.headers) {
        // Gathers every content-type header in any spelling; a lookup that stopped at the first
        // match would miss a duplicate under another case.
        if (ascii_iequals(name, "content-type")) content_types.emplace_back(name, value);
      }
      EXPECT_EQ(content_types, c.content_types) << c.method;
    }
  });
}

// Once a server has answered, the result is an output whatever the status: 204 is a success with
// an empty body, while 302, 404 and 500 are failures with exit code 1 that keep their body.
TEST(HttpAdapterLoopback, EveryStatusIsAnOutputJudgedByItsClass) {
  loopback::in_private_network([] {
    struct Case {
      std::string path;
      std::optional<std::string> method;
      SkillOutputStatus status;
      int32_t exit_code;
      std::string http_status;
      std::string stdout_text;
    };
    const Case cases[] = {
        {"/status/204", {}, SkillOutputStatus::kSuccess, 0, "204", ""},
        {"/status/500", "delete", SkillOutputStatus::kFailure, 1, "500", "status 500"},
        {"/status/404", {}, SkillOutputStatus::kFailure, 1, "404", "status 404"},
        {"/redirect", {}, SkillOutputStatus::kFailure, 1, "302", "moved"},
    };
    for (const Case& c : cases) {
      auto output = run_http_adapter(http_request("http://public.test" + c.path, c.method));
      ASSERT_TRUE(output.has_value()) << output.error().message();
      EXPECT_EQ(output->status, c.status) << c.path;
      EXPECT_EQ(output->exit_code, c.exit_code) << c.path;
      EXPECT_EQ(output->stdout_text, c.stdout_text) << c.path;
      // The whole object is compared: without a credential observation in the request, the status
      // is the only metadata.
      EXPECT_EQ(output->metadata, (JsonObject{{"http_status", c.http_status}})) << c.path;
    }
    // One entry for each case, in order, shows that the 500 was not retried and the redirect was
    // not followed.
    EXPECT_EQ(loopback::server_log("_log"), R"(["/status/204", "/status/500", "/status/404", "/redirect"])");
  });
}

// These requests differ in scheme, host and consent, and show which combinations let a credential
// out. The transport check has to decide before sending, so the server log is examined as well as
// the results.
TEST(HttpAdapterLoopback, SendsCredentialsOnlyOverHttpsOrToAGrantedLoopbackHost) {
  loopback::in_private_network([] {
    const std::map<std::string, std::string> secret_header = {{"Authorization", "Bearer ${secret:API_TOKEN}"}};
    const std::string refused = "skill 'http' failed: http source sends credentials only over https";
    struct Case {
      const char* name;
      AdapterRequest request;
      std::string expected;  // the echoed Authorization value, or the error's text
    };
    const Case cases[] = {
        {"public http", http_request("http://public.test/echo", {}, secret_header), refused},
        {"public http with user-info", http_request("http://user:pw@public.test/echo"), refused},
        {"a loopback name is no loopback host",
         with_private_network(http_request("http://loop.test/echo", {}, secret_header), "1"), refused},
        {"public https", http_request("https://public.test/echo", {}, secret_header), "Bearer [redacted-credential]"},
        {"https with user-info", http_request("https://user:pw@public.test/echo"), "Basic dXNlcjpwdw=="},
        {"granted loopback http", with_private_network(http_request("http://127.0.0.1/echo", {}, secret_header), "on"),
         "Bearer [redacted-credential]"},
    };
    for (const Case& c : cases) {
      auto output = run_http_adapter(c.request);
      // The "none" fallback makes a missing header show up as a plain mismatch instead of an
      // access to an empty optional.
      EXPECT_EQ(output ? header(echoed(*output), "Authorization").value_or("none") : output.error().message(),
                c.expected)
          << c.name;
    }
    // Only the three allowed requests reached a server.
    EXPECT_EQ(loopback::server_log("_log"), R"(["/echo", "/echo", "/echo"])");
  });
}

// Neither request sends a header secret or user-info, so the adapter's credential check lets both
// through and the refusal comes from the transport.
TEST(HttpAdapterLoopback, TransportRefusalsShowNeitherQueryNorSecret) {
  loopback::in_private_network([] {
    AdapterRequest request = http_request("http://loop.test/echo/{id}");
    // The id lands in the path and the token in the query. Only the id is a delivered credential
    // that the adapter redacts, so the token stays out of the error because the transport's text
    // leaves out the query.
    request.inputs = {{"id", kSecret}, {"token", "query-secret"}};
    EXPECT_EQ(error_text(run_http_adapter(request)),
              "skill 'http' failed: http request failed: runtime HTTP transport failed: error sending request for url "
              "(http://loop.test/echo/[redacted-credential])");
    EXPECT_EQ(error_text(run_http_adapter(http_request("ftp://public.test/"))),
              "skill 'http' failed: http request failed: unsupported runtime HTTP url scheme 'ftp': only http and "
              "https are allowed");
    // An empty log confirms that both were refused without a request reaching the server.
    EXPECT_EQ(loopback::server_log("_log"), "[]");
  });
}

}  // namespace
}  // namespace zelk::adapters
