// The README's runnable examples, so that its text cannot drift from the
// program. An example block is an indented block right after an HTML comment
// "<!-- example NAME [WORDS] -->" (a rendered README does not show it), four
// columns deeper than the comment. WORDS say what the block is:
//   (none)     a shell script, run with /bin/sh -e, that must exit 0;
//   exits N    a shell script that must exit N (its last command fails);
//   files      files to write into the example's directory: a line at the
//              block's own indent names a path, the rest of that line is its
//              content, and lines indented below it are its content;
//   output     lines the example's previous script printed on standard
//              output, one after the other, a "…" standing for any text.
// The blocks of one NAME are one example, run in an empty directory of its
// own. Examples run in document order in one session on a fresh HOME, with
// the built zelk on PATH: what a script exports stays exported for the
// scripts after it, as in one terminal.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"

namespace zelk::testing {

struct ReadmeBlock {
  enum class Kind { kScript, kFiles, kOutput };
  Kind kind = Kind::kScript;
  std::string example;
  int status = 0;  // what a script must exit with
  std::string text;
  int line = 0;  // of its comment in the README, for messages
};

inline size_t leading_spaces(std::string_view line) {
  const size_t n = line.find_first_not_of(' ');
  return n == std::string_view::npos ? line.size() : n;
}

// Every example block of the README, in document order.
inline std::vector<ReadmeBlock> readme_blocks() {
  std::istringstream readme(read_file(std::filesystem::path(ZELK_SOURCE_DIR) / "README.md"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(readme, line);) lines.push_back(line);
  std::vector<ReadmeBlock> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t indent = leading_spaces(line);
    const std::string_view marker = line.substr(indent);
    if (!marker.starts_with("<!-- example ") || !marker.ends_with(" -->") || marker.size() < 17) continue;
    ReadmeBlock block;
    block.line = static_cast<int>(i + 1);
    std::istringstream words(std::string(marker.substr(13, marker.size() - 17)));
    std::string word;
    words >> block.example >> word;
    if (word == "files") {
      block.kind = ReadmeBlock::Kind::kFiles;
    } else if (word == "output") {
      block.kind = ReadmeBlock::Kind::kOutput;
    } else if (word == "exits") {
      words >> block.status;
    } else {
      EXPECT_EQ(word, "") << "README line " << block.line << ": " << line;
    }
    EXPECT_NE(block.example, "") << "README line " << block.line << ": " << line;
    const size_t block_indent = indent + 4;
    size_t j = i + 1;
    while (j < lines.size() && leading_spaces(lines[j]) == lines[j].size()) ++j;
    for (; j < lines.size(); ++j) {
      const bool blank = leading_spaces(lines[j]) == lines[j].size();
      if (!blank && leading_spaces(lines[j]) < block_indent) break;
      block.text += blank ? "\n" : lines[j].substr(block_indent) + "\n";
    }
    while (block.text.ends_with("\n\n")) block.text.pop_back();
    EXPECT_FALSE(block.text.empty()) << "README line " << block.line << ": no block follows";
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// The files of a files block: path, and content ending in a line feed.
inline std::vector<std::pair<std::string, std::string>> readme_listed_files(const std::string& listing) {
  std::vector<std::pair<std::string, std::string>> files;
  std::istringstream in(listing);
  size_t content_indent = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != ' ') {
      const size_t end = line.find(' ');
      std::string content = end == std::string::npos ? "" : line.substr(end);
      content.erase(0, leading_spaces(content));
      files.emplace_back(line.substr(0, end), content.empty() ? "" : content + "\n");
      content_indent = 0;
      continue;
    }
    if (files.empty()) continue;
    if (content_indent == 0) content_indent = leading_spaces(line);
    files.back().second += (line.size() > content_indent ? line.substr(content_indent) : "") + "\n";
  }
  return files;
}

// Whether `expected`'s lines are lines of `actual`, one after the other, each
// "…" of an expected line standing for any text.
inline bool shows_lines(const std::string& actual, const std::string& expected) {
  auto split = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  auto matches = [](std::string_view line, std::string_view pattern) {
    const std::string_view any = "\u2026";
    size_t cut = pattern.find(any);
    if (cut == std::string_view::npos) return line == pattern;
    if (!line.starts_with(pattern.substr(0, cut))) return false;
    line.remove_prefix(cut);
    pattern.remove_prefix(cut + any.size());
    while ((cut = pattern.find(any)) != std::string_view::npos) {
      const size_t found = line.find(pattern.substr(0, cut));
      if (found == std::string_view::npos) return false;
      line.remove_prefix(found + cut);
      pattern.remove_prefix(cut + any.size());
    }
    return line.ends_with(pattern);
  };
  const std::vector<std::string> have = split(actual);
  const std::vector<std::string> want = split(expected);
  for (size_t start = 0; start + want.size() <= have.size(); ++start) {
    size_t k = 0;
    while (k < want.size() && matches(have[start + k], want[k])) ++k;
    if (k == want.size()) return true;
  }
  return false;
}

// One session of examples below `root`: the built zelk as `zelk` on PATH, a
// fresh HOME, and `env` besides. Each example works in `root`/<name>. With
// `user`, the scripts run as that user (and group), to whom everything
// below `root` is handed before each.
class ReadmeSession {
 public:
  ReadmeSession(const std::filesystem::path& root, std::map<std::string, std::string> env,
                std::optional<unsigned> user = std::nullopt)
      : root_(root) {
    options_.user = user;
    std::filesystem::create_directories(root_ / "bin");
    std::filesystem::create_directories(root_ / "home");
    std::filesystem::create_symlink(ZELK_BINARY, root_ / "bin/zelk");
    write_file(root_ / "session.env", "");
    options_.env = std::move(env);
    options_.env["PATH"] = (root_ / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
    options_.env["HOME"] = (root_ / "home").string();
    options_.watchdog = std::chrono::seconds(180);
  }

  std::filesystem::path directory(const std::string& example) const { return root_ / example; }

  // Runs a script block in its example's directory with what earlier scripts
  // exported, and keeps what it exports; a failing command ends it, and the
  // trace on standard error names that command.
  RunResult run(const ReadmeBlock& block) {
    const std::filesystem::path env_file = root_ / "session.env";
    std::filesystem::create_directories(directory(block.example));
    options_.cwd = directory(block.example);
    // The cd after the exports sets PWD, which they carry from another example.
    const std::string script = ". '" + env_file.string() + "'\ncd '" + options_.cwd.string() +
                               "'\ntrap 'export -p > \"" + env_file.string() + "\"' EXIT\n" + block.text;
    if (options_.user) hand_over();
    return run_program("/bin/sh", {"-e", "-x", "-c", script}, options_);
  }

  void write_files(const ReadmeBlock& block) {
    for (const auto& [path, content] : readme_listed_files(block.text)) {
      write_file(directory(block.example) / path, content);
    }
  }

 private:
  // Everything below the root (links themselves, never what they lead to)
  // handed to the session's user.
  void hand_over() const {
    if (auto refused = give_tree_to(root_, *options_.user)) FAIL() << "cannot give " << *refused << " away";
  }

  std::filesystem::path root_;
  RunOptions options_;
};

}  // namespace zelk::testing
