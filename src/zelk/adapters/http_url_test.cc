#include "zelk/adapters/http_url.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_writer.h"

namespace zelk::adapters {
namespace {

// Each input is parsed by node's URL and by ours; both must accept or refuse
// it alike, and write the same URL when they accept it. The hosts are those
// the transport must judge: localhost forms, every IPv4 notation, IPv6 with
// embedded IPv4, IDNA mapping and the characters a host may not hold.
const char* const kOracleInputs[] = {
    "http://example.com",
    "HTTP://EXAMPLE.COM/A/../B?Q=1#F",
    "https://LOCALHOST./",
    "http://localhost.:8080/x",
    "http://api.localhost/",
    "http://localhost.example.com/",
    "http://127.0.0.1/",
    "http://0/",
    "http://0x7f.1/",
    "http://0177.0.0.1/",
    "http://2130706433/",
    "http://127.1/",
    "http://127.0.0.1./",
    "http://10.1.2.3/",
    "http://169.254.1.1/",
    "http://172.31.255.255/",
    "http://192.0.0.9/",
    "http://198.19.255.255/",
    "http://239.255.255.255/",
    "http://255.255.255.255/",
    "http://100.128.0.1/",
    "http://172.32.0.1/",
    "http://198.20.0.1/",
    "http://256.0.0.1/",
    "http://1.2.3.4.5/",
    "http://0x100000000/",
    "http://4294967296/",
    "http://08/",
    "http://1.2.3.09/",
    "http://a.0x/",
    "http://1.2.3.4.example/",
    "http://[::1]/",
    "http://[::FFFF:127.0.0.1]/",
    "http://[64:ff9b::10.0.0.1]/",
    "http://[2002:a00:1::]/",
    "http://[::2]/",
    "http://[fec0::1]/",
    "http://[0:0:0:0:0:0:0:1]:8080/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1::2::3]/",
    "http://[::1/",
    "http://[::1.2.3]/",
    "http://[zz::]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://bücher.de/",
    "http://BÜCHER.de/",
    "http://faß.de/",
    "http://ＥＸＡＭＰＬＥ。com/",
    "http://a\xC2\xAD" "b.com/",
    "http://xn--bcher-kva.de/",
    "http://XN--BCHER-KVA.de/",
    "http://xn--a.com/",
    "http://ab--c.com/",
    "http://ü.1/",
    "http://%41.com/",
    "http://a%2Eb/",
    "http://%zz/",
    "http://exa mple.com/",
    "http://a<b/",
    "http://a^b/",
    "http://a|b/",
    "http://a%00b/",
    "http://a%25b/",
    "http://a\x7f" "b/",
    "http:/example.com/",
    "http:example.com/",
    "http:\\\\example.com\\a\\b",
    "http:///example.com/",
    "http://user:p%40ss@example.com:8443/",
    "http://a@b@example.com/",
    "http://@example.com/",
    "http://user@/",
    "http:///",
    "http://",
    "http://:80/",
    "http://example.com:80/",
    "https://example.com:443/",
    "https://example.com:80/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:8x/",
    "http://example.com:/",
    "http://example.com/a b/%7e/{}|^`",
    "http://example.com/?a b&'<>\"",
    "http://example.com/#a b<`>",
    "http://example.com/a/./b/../../c/%2e%2E/d",
    "  http://example.com/\t\n  ",
    "http://ex\tam\nple.com/",
    "ftp://example.com/",
    "FTP://example.com/",
    "file:///etc/passwd",
    "file://localhost/etc",
    "file://host/share",
    "file:c|/x",
    "mailto:someone@example.com",
    "foo://exa mple/",
    "foo://host:99/x",
    "foo:/a/../b",
    "example.com",
    "/relative",
    "1http://example.com/",
    "",
};

struct OracleResult {
  bool ok = false;
  std::string href;
};

std::vector<OracleResult> node_parse(const std::vector<std::string>& inputs) {
  base::JsonArray array;
  for (const auto& input : inputs) array.emplace_back(input);
  const std::string script =
      "const inputs = JSON.parse(process.argv[1]);"
      "process.stdout.write(JSON.stringify(inputs.map(s => {"
      "  try { return {ok: true, href: new URL(s).href}; } catch (e) { return {ok: false}; }"
      "})));";
  zelk::testing::RunOptions options;
  options.env = {{"PATH", "/usr/bin:/bin"}};
  auto run = zelk::testing::run_program("/usr/bin/node", {"-e", script, *base::to_compact_json(array)}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  auto parsed = base::parse_json_content(run.out);
  EXPECT_TRUE(parsed.has_value()) << run.out;
  std::vector<OracleResult> results;
  if (!parsed) return results;
  for (const auto& item : parsed->as_array()) {
    OracleResult r;
    for (const auto& [name, value] : item.as_object()) {
      if (name == "ok") r.ok = value.as_bool();
      if (name == "href") r.href = value.as_string();
    }
    results.push_back(r);
  }
  return results;
}

TEST(HttpUrl, AgreesWithNodeOnEveryHostForm) {
  std::vector<std::string> inputs(std::begin(kOracleInputs), std::end(kOracleInputs));
  auto oracle = node_parse(inputs);
  ASSERT_EQ(oracle.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto ours = parse_absolute_url(inputs[i]);
    if (oracle[i].ok) {
      EXPECT_TRUE(ours.has_value()) << inputs[i] << ": " << url_error_text(ours.error());
      if (ours) {
        EXPECT_EQ(ours->href(), oracle[i].href) << inputs[i];
      }
    } else {
      EXPECT_FALSE(ours.has_value()) << inputs[i] << " parsed as " << ours->href();
    }
  }
}

TEST(HttpUrl, NamesEachRefusal) {
  struct Case {
    const char* input;
    UrlError error;
  };
  const Case cases[] = {
      {"http://", UrlError::kEmptyHost},
      {"http://user@/", UrlError::kEmptyHost},
      {"http://:80/", UrlError::kEmptyHost},
      {"http://xn--a.com/", UrlError::kInvalidInternationalDomainName},
      {"http://example.com:65536/", UrlError::kInvalidPort},
      {"http://example.com:8x/", UrlError::kInvalidPort},
      {"http://256.0.0.1/", UrlError::kInvalidIpv4Address},
      {"http://ü.1/", UrlError::kInvalidIpv4Address},
      {"http://[::1/", UrlError::kInvalidIpv6Address},
      {"http://[1::2::3]/", UrlError::kInvalidIpv6Address},
      {"http://exa mple.com/", UrlError::kInvalidDomainCharacter},
      {"http://a%25b/", UrlError::kInvalidDomainCharacter},
      {"foo://exa mple/", UrlError::kInvalidDomainCharacter},
      {"example.com", UrlError::kRelativeUrlWithoutBase},
      {"http", UrlError::kRelativeUrlWithoutBase},
      {"", UrlError::kRelativeUrlWithoutBase},
  };
  for (const auto& c : cases) {
    auto parsed = parse_absolute_url(c.input);
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error(), c.error) << c.input << ": " << url_error_text(parsed.error());
  }
  EXPECT_EQ(url_error_text(UrlError::kRelativeUrlWithoutBase), "relative URL without a base");
  EXPECT_EQ(url_error_text(UrlError::kTooLong), "URLs more than 4 GB are not supported");
}

// libidn2 applies the IDNA2008 label rules that UTS #46 leaves off for URLs:
// these hosts, which node accepts, are refused as invalid international names.
TEST(HttpUrl, LibidnIsStricterThanUrlIdna) {
  for (const char* input : {"http://☃.com/", "http://-ü.com/", "http://$ü.com/"}) {
    auto parsed = parse_absolute_url(input);
    ASSERT_FALSE(parsed.has_value()) << input << " parsed as " << parsed->href();
    EXPECT_EQ(parsed.error(), UrlError::kInvalidInternationalDomainName) << input;
  }
}

TEST(HttpUrl, SplitsWhatIsSentFromWhatIsShown) {
  auto url = parse_absolute_url("https://user:secret@Example.com:8443/a/b?token=x#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "secret");
  EXPECT_EQ(url->host->kind, UrlHostKind::kDomain);
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->request_url(), "https://example.com:8443/a/b?token=x");
  EXPECT_EQ(url->display_url(), "https://example.com:8443/a/b");
  EXPECT_EQ(parse_absolute_url("http://example.com")->port_or_default(), 80);
  EXPECT_EQ(parse_absolute_url("https://[::1]/")->host->kind, UrlHostKind::kIpv6);
}

TEST(HttpUrl, FormEncodingKeepsOnlyItsSafeBytes) {
  EXPECT_EQ(form_urlencode("two words*-._~&=+/\xC3\xA9"), "two+words*-._%7E%26%3D%2B%2F%C3%A9");
  EXPECT_EQ(form_urlencode(""), "");
}

TEST(HttpUrl, PercentDecodeKeepsBrokenEscapes) {
  EXPECT_EQ(percent_decode("a%40b%zz%4"), "a@b%zz%4");
  EXPECT_EQ(percent_decode("%e2%98%83"), "\xE2\x98\x83");
}

}  // namespace
}  // namespace zelk::adapters
