// A served skill whose runs wait for the test: each run says it has started
// by writing one byte to a FIFO in the skill's directory, then waits for a
// shared lock on a file there that the test holds exclusively until it opens
// the gate. The runs carry a mark of the test's own in their environment, so
// that the test ends only once every run it started has ended.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "zelk/base/base64.h"
#include "zelk/mcp/served_tool.h"

namespace zelk::mcp {

class GatedSkill {
 public:
  // The skill "gated" under `root`, its receipts stored in `root`/receipts.
  explicit GatedSkill(const std::filesystem::path& root)
      : dir_(root / "gated"), mark_("ZELK_GATED_RUN_MARK=" + zelk::testing::unique_mark()) {
    const std::filesystem::path started = dir_ / "started";
    const std::filesystem::path gate = dir_ / "gate";
    zelk::testing::write_file(
        dir_ / "SKILL.md",
        "---\nname: gated\nsource: {type: cli-tool, command: /bin/sh, timeout_seconds: 60,\n"
        "  args: [-c, 'printf x > " + started.string() + "; flock -s " + gate.string() + " true; echo passed']}\n---\n");
    zelk::testing::write_file(gate, "");
    EXPECT_EQ(::mkfifo(started.c_str(), 0666), 0);
    // Held for reading and writing: the runs' writes never wait for a reader.
    started_fd_ = ::open(started.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    gate_fd_ = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(started_fd_, 0);
    EXPECT_EQ(::flock(gate_fd_, LOCK_EX), 0);
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("HOME", root.string());
    env_.set("ZELK_CWD", root.string());
    env_.set("TMPDIR", root.string());
    env_.set("ZELK_RECEIPT_DIR", (root / "receipts").string());
    env_.set("ZELK_RECEIPT_SIGN_KID", "test-key");
    env_.set("ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", base::base64_encode(std::string(32, '\x07')));
    env_.set("ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci");
    const auto equals = mark_.find('=');
    env_.set(mark_.substr(0, equals), mark_.substr(equals + 1));
  }

  // Opens the gate and waits for every run to end.
  ~GatedSkill() {
    open_gate();
    EXPECT_EQ(zelk::testing::processes_with_environment_after(mark_, std::chrono::seconds(60)).size(), 0u);
    ::close(started_fd_);
    ::close(gate_fd_);
  }

  GatedSkill(const GatedSkill&) = delete;
  GatedSkill& operator=(const GatedSkill&) = delete;

  // A server configuration with this skill as its one tool, "gated".
  std::shared_ptr<const McpServerConfig> config() const {
    auto config = std::make_shared<McpServerConfig>();
    config->name = "zelk-cli";
    config->version = "0.6.6";
    auto tool = describe_skill_as_mcp_tool(dir_.string(), std::nullopt, env_);
    EXPECT_TRUE(tool.has_value()) << (tool ? "" : tool.error().message());
    if (tool) config->tools.push_back(std::move(*tool));
    return config;
  }

  // How many runs have started so far, waiting up to `timeout` for `count`.
  size_t started(size_t count = 0, std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      char bytes[256];
      ssize_t n;
      while ((n = ::read(started_fd_, bytes, sizeof bytes)) > 0) started_ += static_cast<size_t>(n);
      if (started_ >= count || std::chrono::steady_clock::now() >= until) return started_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Lets every run, waiting or still to come, go on to its end.
  void open_gate() { ::flock(gate_fd_, LOCK_UN); }

  // Whether every run has ended, waiting up to `timeout`.
  bool runs_ended(std::chrono::milliseconds timeout) const {
    return zelk::testing::processes_with_environment_after(mark_, timeout).empty();
  }

  // "NAME=value", as a process's environment holds it.
  const std::string& mark() const { return mark_; }
  // Puts the mark in `env`, the environment of a server whose runs get it.
  void mark_environment(std::map<std::string, std::string>& env) const {
    const size_t equals = mark_.find('=');
    env[mark_.substr(0, equals)] = mark_.substr(equals + 1);
  }

 private:
  std::filesystem::path dir_;
  std::string mark_;
  base::Environment env_;
  int started_fd_ = -1;
  int gate_fd_ = -1;
  size_t started_ = 0;
};

}  // namespace zelk::mcp
