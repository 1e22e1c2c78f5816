// The hosted effect-state store against a python backend speaking the
// versioned GET/PUT exchange: the configuration and endpoint checks, the
// exact bytes of every request, stale commits, and replies that are wrong,
// silent or too large. No error ever shows the bearer token.
#include "zelk/effects/hosted_effect_state_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/effects/effect_state_test_support.h"

namespace zelk::effects {
namespace {

namespace fs = std::filesystem;
using namespace zelk::effects::testing;

// Expected errors are built from these texts, so a case shows which stage refused: kInvalid starts
// a complaint about the configuration, made before a request is sent, and kTransport starts a
// failure of an exchange with the backend.
const std::string kInvalid = "hosted effect state backend config is invalid: ";
const std::string kTransport = "hosted effect state transport failed: ";
// A whole message without the kInvalid prefix. It is expected when endpoint_url is absent and when
// bearer_token is null or blank.
const std::string kIncomplete =
    "hosted effect state backend is not supported by native runtime: ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON requests "
    "hosted_transactional, but this native runtime did not receive a complete hosted effect-state transport";

base::Environment hosted_env(const std::string& json) {
  return base::Environment(base::Environment::Map{{std::string(kHostedBackendVariable), json}});
}

// The members follow a fixed start of 87 characters, and the columns in the expected reader errors
// count from the beginning of that start. Changing the tenant or store_ref here shifts those
// columns.
std::string config(const std::string& members) {
  return R"({"kind":"hosted_transactional","tenant_id":"t1","store_ref":"zelk:hosted-effect-state",)" + members + "}";
}

// What opening a store with this configuration gives: "opened" or the error.
std::string open_outcome(const std::string& json, HostedExchangeLimits limits = {}) {
  // Loading and opening both report through the returned string, so a table of cases can compare
  // one value whichever of the two steps refuses.
  auto backend = load_hosted_effect_state_backend(hosted_env(json));
  if (!backend) return backend.error().message();
  // The outer value is the result and the inner one the optional configuration. An absent or blank
  // variable is no error, so it gets a word of its own.
  if (!*backend) return "none";
  auto store = HostedEffectStateStore::open(std::move(**backend), limits);
  return store ? "opened" : store.error().message();
}

// A backend file holding `state` as the payment family at `version`.
std::string stored_family(const EffectFamilyState& state, uint64_t version) {
  // The state's JSON is cut out of a real commit body, so the file has the same form as what the
  // store sends. This holds while the body is exactly the prefix, the state and one closing brace.
  const std::string body = *write_hosted_commit_body(version, state);
  // The prefix must match the writer byte for byte, version digits included. For version 2 it is
  // 30 characters long.
  const std::string prefix = "{\"expected_version\":" + std::to_string(version) + ",\"state\":";
  // The length leaves out the prefix and, by the final 1, the brace that closes the commit body.
  // The version is then written again after the state, under the backend's own name for it.
  return "{\"payment\":{\"state\":" + body.substr(prefix.size(), body.size() - prefix.size() - 1) +
         ",\"version\":" + std::to_string(version) + "}}";
}

// Gives each test a fresh backend with its own directory. Tests steer it by queueing replies with
// script() or by writing its state.json, and read back what it received with requests().
class HostedEffectStateStoreTest : public ::testing::Test {
 protected:
  HostedEffectStateStoreTest() {
    // The directory has to exist before the peer is started in it, which is why the peer is
    // emplaced here and not in an initializer.
    fs::create_directories(dir_.path() / "peer");
    peer_.emplace(dir_.path() / "peer");
  }

  // Opens a store that is expected to open. A failure is recorded and null returned, so callers
  // assert the pointer before using it.
  std::unique_ptr<HostedEffectStateStore> open(const std::string& json, HostedExchangeLimits limits = {}) {
    auto backend = load_hosted_effect_state_backend(hosted_env(json));
    EXPECT_TRUE(backend.has_value() && backend->has_value());
    if (!backend || !*backend) return nullptr;
    auto store = HostedEffectStateStore::open(std::move(**backend), limits);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a store.
    EXPECT_TRUE(store.has_value()) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }

  // The commits received so far, in order, without the GETs made by opening. The list covers the
  // whole test, so a test that opens a second store compares counts before and after.
  std::vector<std::string> puts() const {
    std::vector<std::string> out;
    for (const auto& request : peer_->requests()) {
      if (request.starts_with("PUT ")) out.push_back(request);
    }
    return out;
  }

  // Declared before the peer, so it is destroyed after it: the backend is gone before its
  // directory is removed.
  zelk::testing::TempDir dir_;
  // Optional so that it can be started in the constructor body and stopped in the middle of a
  // test.
  std::optional<HostedPeer> peer_;
};

TEST(HostedEffectStateConfig, RefusesIncompleteOrForeignConfigurations) {
  // This is 63 characters, so with the 87 of config() the next member starts after column 150.
  // Adding the 24 of a comma, the quoted name, a colon and null gives column 174 in the case with
  // null families.
  const std::string endpoint = R"("endpoint_url":"http://127.0.0.1:9","bearer_token":"tok-secret")";
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"kind":"Hosted_transactional","tenant_id":"t","store_ref":"zelk:hosted-effect-state"})",
       kInvalid + "unsupported backend kind Hosted_transactional"},
      {R"({"kind":"hosted_transactional","tenant_id":"t","store_ref":"zelk:hosted-effect-state "})",
       kInvalid + "unsupported store_ref zelk:hosted-effect-state "},
      {R"({"kind":"hosted_transactional","tenant_id":"  ","store_ref":"zelk:hosted-effect-state"})",
       kInvalid + "tenant_id is required"},
      {config(R"("bearer_token":"tok-secret","allowed_families":["payment"])"), kIncomplete},
      {config(R"("endpoint_url":"http://127.0.0.1:9","bearer_token":null,"allowed_families":["payment"])"),
       kIncomplete},
      {config(endpoint), kInvalid + "allowed_families is required for hosted effect-state transport"},
      {config(endpoint + R"(,"allowed_families":null)"),
       kInvalid + "invalid type: null, expected a sequence at line 1 column 174"},
      {config(endpoint + R"(,"allowed_families":[],"note":1)"),
       kInvalid +
           "unknown field `note`, expected one of `kind`, `tenant_id`, `store_ref`, `endpoint_url`, `bearer_token`, "
           "`allowed_families` at line 1 column 179"},
      {R"(["hosted_transactional","t"])",
       kInvalid + "invalid length 2, expected struct HostedEffectStateBackend with 6 elements at line 1 column 28"},
      {R"({"kind":"hosted_transactional","kind":"x"})", kInvalid + "duplicate field `kind` at line 1 column 37"},
      // The token is never shown, even where the reader quotes the value.
      {config(endpoint + R"(,"allowed_families":"tok-secret")"),
       kInvalid + "invalid type: string \"[redacted-credential]\", expected a sequence at line 1 column 182"},
      {config(R"("endpoint_url":"http://127.0.0.1:9","bearer_token":"  ","allowed_families":["payment"])"),
       kIncomplete},
  };
  // The redacted case still reports column 182, the end of the 12 characters of the quoted real
  // token: positions are counted in the original text and the token is replaced afterwards.
  for (const auto& c : cases) EXPECT_EQ(open_outcome(c.json), c.message) << c.json;
}

TEST(HostedEffectStateConfig, RefusesEndpointsTokensAndFamiliesThatCannotBeSentAsWritten) {
  // The arguments are pasted into JSON unescaped. A case therefore writes "\\r\\n", which reaches
  // the JSON as escapes and becomes real control characters only once read; raw ones would test
  // the JSON reader instead of the endpoint and token checks.
  auto with = [](const std::string& endpoint, const std::string& token = "tok-secret",
                 const std::string& family = "payment") {
    return config(R"("endpoint_url":")" + endpoint + R"(","bearer_token":")" + token +
                  R"(","allowed_families":[")" + family + R"("])");
  };
  // The host ends at the colon and the port runs up to the first slash, so "9?x=1" fails as a
  // number. 65536 is one more than a 16-bit port can hold.
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {with("https://127.0.0.1:9"), kInvalid + "hosted effect-state endpoint must use http:// loopback"},
      {with("HTTP://127.0.0.1:9"), kInvalid + "hosted effect-state endpoint must use http:// loopback"},
      {with("http://127.0.0.1/x"), kInvalid + "hosted effect-state endpoint must include a loopback port"},
      {with("http://[::1]:9"), kInvalid + "hosted effect-state endpoint must be loopback"},
      {with("http://user@127.0.0.1:9"), kInvalid + "hosted effect-state endpoint must be loopback"},
      {with("http://10.0.0.1:9"), kInvalid + "hosted effect-state endpoint must be loopback"},
      {with("http://127.0.0.1:"),
       kInvalid + "hosted effect-state endpoint port is invalid: cannot parse integer from empty string"},
      {with("http://127.0.0.1:65536"),
       kInvalid + "hosted effect-state endpoint port is invalid: number too large to fit in target type"},
      {with("http://127.0.0.1:9?x=1"),
       kInvalid + "hosted effect-state endpoint port is invalid: invalid digit found in string"},
      {with("http://127.0.0.1:-9"),
       kInvalid + "hosted effect-state endpoint port is invalid: invalid digit found in string"},
      {with("http://127.0.0.1:9/a b"),
       kInvalid + "hosted effect-state endpoint path must not contain spaces or control characters"},
      {with("http://127.0.0.1:9/a\\r\\nX-Injected: 1"),
       kInvalid + "hosted effect-state endpoint path must not contain spaces or control characters"},
      {with("http://127.0.0.1:9", "tok-secret\\r\\nX-Injected: 1"),
       kInvalid + "hosted effect-state bearer_token must not contain control characters"},
      {with("http://127.0.0.1:9", "tok\\u007fsecret"),
       kInvalid + "hosted effect-state bearer_token must not contain control characters"},
      {with("http://127.0.0.1:9", "tok-secret", "pay ment"), kInvalid + "invalid hosted effect-state family pay ment"},
      {with("http://127.0.0.1:9", "tok-secret", ""), kInvalid + "invalid hosted effect-state family "},
  };
  for (const auto& c : cases) EXPECT_EQ(open_outcome(c.json), c.message) << c.json;
}

TEST_F(HostedEffectStateStoreTest, SendsEveryRequestByteForByte) {
  // The token has a space at both ends to show that it is sent untrimmed, which gives the two
  // spaces after "Bearer" below.
  auto store = open(peer_->backend_json(" tok-secret ", "", "localhost"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->record_idempotency_entry("payment", entry("k1")));

  // The expected body is made by applying the same rule to an empty state, with version 0 because
  // the backend holds nothing for the family yet.
  EffectFamilyState expected;
  apply_record_idempotency_entry(expected, entry("k1"));
  const std::string body = *write_hosted_commit_body(0, expected);
  const auto requests = peer_->requests();
  // One GET from opening and one PUT from the change. Nothing is fetched again after the commit.
  ASSERT_EQ(requests.size(), 2u);
  // Without a path the base path is "/", and "/families/payment" is added to it as it stands,
  // hence the two slashes.
  EXPECT_EQ(requests[0],
            "GET //families/payment HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer  tok-secret \r\n"
            "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(requests[1], "PUT //families/payment HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer  tok-secret \r\n"
                         "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // The cached version moves from 0 to 1 with the accepted commit.
  EXPECT_EQ(store->versions().at("payment"), 1u);

  // A path keeps its inner slashes and loses its trailing ones; a port may carry "+".
  auto pathed = open(peer_->backend_json("tok-secret", "/base//v1//"));
  ASSERT_TRUE(pathed);
  // "/base//v1//" becomes "/base//v1" before the family is added. The opening just made is the
  // last request in the list.
  EXPECT_TRUE(peer_->requests().back().starts_with("GET /base//v1/families/payment HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_EQ(open_outcome(config(R"("endpoint_url":"http://127.0.0.1:+)" + std::to_string(peer_->port()) +
                                R"(","bearer_token":"t","allowed_families":["payment","payment"])")),
            "opened");
  // Two requests from the first store, one from the store with a path and two from the last,
  // because a family listed twice is fetched twice.
  EXPECT_EQ(peer_->requests().size(), 5u);
}

TEST_F(HostedEffectStateStoreTest, CommitsAtMostFiveTimesAgainstAStaleVersion) {
  auto store = open(peer_->backend_json());
  ASSERT_TRUE(store);
  // Queued after opening, so the GET does not use up a reply. The sixth 409 is a spare: a sixth
  // commit would be answered as stale too and show in the count below.
  peer_->script(R"([{"status":409},{"status":409},{"status":409},{"status":409},{"status":409},{"status":409}])");
  auto stale = store->record_idempotency_entry("payment", entry("k1"));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(),
            kTransport + "hosted effect-state commit for family payment stayed stale after 5 retries");
  // The first commit counts towards the five.
  EXPECT_EQ(puts().size(), 5u);
  EXPECT_EQ(peer_->stored(), "");
}

TEST_F(HostedEffectStateStoreTest, ReappliesItsRuleToTheStateOfAConflict) {
  auto store = open(peer_->backend_json());
  ASSERT_TRUE(store);
  // Another writer commits twice after this store opened.
  EffectFamilyState other;
  apply_record_idempotency_entry(other, entry("k0"));
  // Written straight into the backend's file, so the store still holds version 0 while the backend
  // is at 2.
  zelk::testing::write_file(peer_->dir() / "state.json", stored_family(other, 2));

  ASSERT_TRUE(store->record_idempotency_entry("payment", entry("k1")));
  auto sent = puts();
  // The first commit is made from version 0 and answered 409 with version 2. The change is made
  // again on that state and sent from version 2, which the backend accepts as version 3.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find(R"({"expected_version":0,)"), std::string::npos);
  EXPECT_NE(sent[1].find(R"({"expected_version":2,)"), std::string::npos);
  // The other writer's entry survives because the second attempt starts from the conflict's state,
  // not from the one cached at opening.
  EXPECT_NE(store->get_idempotency_entry("payment", key_of("k0")), nullptr);
  EXPECT_EQ(store->versions().at("payment"), 3u);

  // A conflict whose state already holds the key refuses after one commit,
  // and the store keeps the state it was shown.
  auto late = open(peer_->backend_json());
  // The state now holds k0 and k2. The second store opened at version 3 without k2, so its rule
  // passes at first and it learns of the entry only from the conflict.
  apply_record_idempotency_entry(other, entry("k2"));
  zelk::testing::write_file(peer_->dir() / "state.json", stored_family(other, 9));
  const size_t before = puts().size();
  auto refused = late->record_idempotency_entry("payment", entry("k2"));
  ASSERT_FALSE(refused.has_value());
  // The rule's own error comes back without the transport prefix.
  EXPECT_EQ(refused.error().message(), "idempotency key " + effect_state_key(key_of("k2")) + " was already recorded");
  EXPECT_EQ(puts().size(), before + 1);
  EXPECT_NE(late->get_idempotency_entry("payment", key_of("k2")), nullptr);
  // The conflict's state and version are cached although the operation failed, so the next change
  // starts from version 9.
  EXPECT_EQ(late->versions().at("payment"), 9u);
}

TEST_F(HostedEffectStateStoreTest, RefusesRepliesItCannotUse) {
  // The first three cases fix the order of checks: an empty body is reported first, then a body
  // that is not valid JSON, and the status only once the body can be read. Chunked framing is not
  // decoded, so the "1b" size line is read as the integer 1.
  struct Case {
    std::string script;
    std::string message;
  } cases[] = {
      {R"([{"raw":"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}])",
       kTransport + "hosted effect-state status 404 returned no response body"},
      {R"([{"raw":"HTTP/1.1 404 Not Found\r\n\r\nno such family"}])",
       kTransport + "hosted effect-state response JSON is invalid: expected ident at line 1 column 2"},
      {R"([{"status":404}])", kTransport + "unexpected hosted effect-state status 404"},
      {R"([{"raw":"HTTP/1.1 200 OK\nContent-Length: 27\n\n{\"state\":{},\"version\":1}"}])",
       kTransport + "hosted effect-state response is missing an HTTP body"},
      {R"([{"raw":"\r\n\r\n{\"state\":{},\"version\":1}"}])",
       kTransport + "hosted effect-state response is missing a status code"},
      {R"([{"raw":"HTTP/1.1 2x0 OK\r\n\r\n{\"state\":{},\"version\":1}"}])",
       kTransport + "hosted effect-state status code is invalid: invalid digit found in string"},
      {R"([{"raw":"HTTP/1.1 200 OK\r\n\r\n{\"state\":{},\"version\":\u00ff}"}])",
       kTransport + "failed to read hosted effect-state response: stream did not contain valid UTF-8"},
      {R"([{"raw":"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1b\r\n{\"state\":{},\"version\":1}\r\n0\r\n\r\n"}])",
       kTransport + "hosted effect-state response JSON is invalid: invalid type: integer `1`, expected struct "
                    "HostedFamilyResponse at line 1 column 1"},
      {R"([{"raw":"HTTP/1.1 200 OK\r\n\r\n{\"state\":{},\"version\":-1}"}])",
       kTransport + "hosted effect-state response JSON is invalid: invalid value: integer `-1`, expected u64 at line 1 "
                    "column 24"},
      // The backend quoting the token back does not get it shown.
      {R"([{"raw":"HTTP/1.1 200 OK\r\n\r\n{\"state\":\"tok-secret\",\"version\":1}"}])",
       kTransport +
           "hosted effect-state response JSON is invalid: invalid type: string \"[redacted-credential]\", expected "
           "struct EffectFamilyState at line 1 column 21"},
      {R"([{"raw":"HTTP/1.1 200\r\n\r\n {\"state\":{},\"version\":1} \r\n"}])", "opened"},
  };
  for (const auto& c : cases) {
    // One queued reply answers the single GET that opening makes for the one family.
    peer_->script(c.script);
    EXPECT_EQ(open_outcome(peer_->backend_json()), c.message) << c.script;
  }

  // A commit answered with a status other than 200 and 409 changes nothing.
  auto store = open(peer_->backend_json());
  ASSERT_TRUE(store);
  peer_->script(R"([{"status":500}])");
  auto failed = store->record_idempotency_entry("payment", entry("k1"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), kTransport + "unexpected hosted effect-state status 500");
  // The changed state reaches the cache only after a 200, so after the failure both the entry and
  // the version are as they were at opening.
  EXPECT_EQ(store->get_idempotency_entry("payment", key_of("k1")), nullptr);
  EXPECT_EQ(store->versions().at("payment"), 0u);
}

TEST_F(HostedEffectStateStoreTest, GivesUpOnSilentOversizedAndAbsentBackends) {
  HostedExchangeLimits quick;
  // Shortens the bound on the whole exchange and leaves the one on connecting. The silent backend
  // accepts the connection and sends nothing, which would otherwise take the full 30 s.
  quick.exchange = std::chrono::milliseconds(300);
  peer_->script(R"(["silent"])");
  EXPECT_EQ(open_outcome(peer_->backend_json(), quick),
            kTransport + "failed to read hosted effect-state response: Connection timed out (os error 110)");

  // One byte over the default limit: 64 << 20 is 67108864.
  peer_->script(R"([{"oversized":67108865}])");
  EXPECT_EQ(open_outcome(peer_->backend_json()),
            kTransport + "failed to read hosted effect-state response: response exceeds 67108864 bytes");

  // Taken while the peer still runs, since the configuration carries its port. After the reset
  // nothing listens there and connecting is refused.
  const std::string closed = peer_->backend_json();
  peer_.reset();
  EXPECT_EQ(open_outcome(closed),
            kTransport + "failed to connect to hosted effect-state transport: Connection refused (os error 111)");
}

}  // namespace
}  // namespace zelk::effects
