// The loopback network of the HTTP tests: python HTTP, HTTPS and proxy
// peers (tests/support/http_peer.py) in a private network namespace, where
// test names resolve through a test /etc/hosts and the only trusted CA is
// the test's. A test body runs through `in_private_network`, which re-runs
// the current test inside `bwrap --unshare-net`; nothing leaves the machine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/test_support.h"
#include "zelk/adapters/http_transport.h"
#include "zelk/process/python_peer_testing.h"

extern char** environ;

namespace zelk::adapters::loopback {

namespace fs = std::filesystem;

inline constexpr const char* kInsideVariable = "ZELK_HTTP_TEST_NETWORK_DIR";
// Public by the guard's rules, and inside the namespace addresses of its loopback device.
inline constexpr const char* kPublicAddress = "100.128.0.1";
inline constexpr const char* kPublicAddress6 = "3fff::1";

inline const char* const kCertificateScript = R"sh(
set -e
cd "$1"
cat > server.ext <<EOF
subjectAltName=DNS:public.test,DNS:loop.test,IP:127.0.0.1,IP:::1,IP:100.128.0.1
basicConstraints=CA:FALSE
extendedKeyUsage=serverAuth
EOF
for ca in ca other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=zelk test $ca" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout $ca.key -out $ca.pem 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=public.test \
    -keyout $ca-server.key -out $ca-server.csr 2>/dev/null
  openssl x509 -req -in $ca-server.csr -CA $ca.pem -CAkey $ca.key -CAcreateserial -days 2 \
    -extfile server.ext -out $ca-server.pem 2>/dev/null
done
mkdir trust
cp ca.pem trust/ca-certificates.crt
printf '127.0.0.1 localhost loop.test\n100.128.0.1 public.test\n3fff::1 public6.test\n::1 ip6-localhost\n' > hosts
)sh";

// Outside the namespace: prepares the test's hosts file and trust store, runs
// this test again inside a fresh network namespace and checks that it passed.
inline void rerun_inside_private_network() {
  zelk::testing::TempDir dir;
  zelk::testing::RunOptions shell;
  shell.env = {{"PATH", "/usr/bin:/bin"}};
  auto made = zelk::testing::run_program("/bin/sh", {"-c", kCertificateScript, "sh", dir.path().string()}, shell);
  ASSERT_EQ(made.status, 0) << made.err;

  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  zelk::testing::RunOptions options;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const size_t eq = text.find('=');
    if (eq != std::string::npos) options.env.emplace(text.substr(0, eq), text.substr(eq + 1));
  }
  options.env[kInsideVariable] = dir.path().string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto run = zelk::testing::run_program(
      "/usr/bin/bwrap",
      {"--unshare-net", "--cap-add", "CAP_NET_ADMIN", "--dev-bind", "/", "/", "--bind", (dir.path() / "hosts").string(),
       "/etc/hosts", "--bind", (dir.path() / "trust").string(), "/etc/ssl/certs", "--", "/bin/sh", "-c",
       std::string("ip addr add ") + kPublicAddress + "/32 dev lo && ip addr add " + kPublicAddress6 +
           "/128 dev lo nodad && exec \"$0\" \"$@\"",
       self, filter},
      options);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// The python peers, stopped with their process group when the test ends.
class Peers {
 public:
  explicit Peers(const fs::path& dir)
      : peer_("http_peer.py",
              {(dir / "ca-server.pem").string(), (dir / "ca-server.key").string(), (dir / "other-server.pem").string(),
               (dir / "other-server.key").string()},
              process::Stdio::kPipe) {
    ready_ = peer_.first_line() == "ready\n";
    EXPECT_TRUE(ready_) << "peers did not start: " << peer_.first_line();
  }

  bool ready() const { return ready_; }

 private:
  process::testing::PythonPeer peer_;
  bool ready_ = false;
};

// Runs `body` with the peers inside the private network, or gets it there.
inline void in_private_network(const std::function<void()>& body) {
  const char* inside = std::getenv(kInsideVariable);
  if (inside == nullptr) {
    rerun_inside_private_network();
    return;
  }
  Peers peers(inside);
  if (peers.ready()) body();
}

inline RuntimeHttpClient make_client(bool allow_private_network, base::Environment::Map env = {},
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  RuntimeHttpClientOptions options;
  options.total_timeout = timeout;
  auto client = build_runtime_http_client(allow_private_network, base::Environment(std::move(env)), options);
  EXPECT_TRUE(client.has_value()) << client.error().message();
  return *client;
}

// The failure of a request that never reached its server, as reported for `url`.
inline std::string not_sent(const std::string& url) {
  return "runtime HTTP transport failed: error sending request for url (" + url + ")";
}

// The paths the scripted servers were asked for, or the targets the proxy was asked to reach.
inline std::string server_log(const char* which) {
  auto response =
      send_runtime_http_request(make_client(true), RuntimeHttpRequest{.url = std::string("http://127.0.0.1/") + which});
  return response ? response->body : response.error().message();
}

}  // namespace zelk::adapters::loopback
