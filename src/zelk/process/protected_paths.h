// What a run keeps out of reach of every command it starts: the directories
// it writes or keeps state in and the definitions it trusts, chosen once per
// run (and per nested run) and handed down to every process preparation.
#pragma once

#include <filesystem>
#include <vector>

namespace zelk::process {

// What a later run trusts, which no grant of a command the run starts may
// reach by content, rename, link or a new name: the directories the run
// writes or keeps state in, and the definitions it has loaded or its graph
// names for later steps, each by the path zelk reaches it.
struct ProtectedPaths {
  std::vector<std::filesystem::path> state_dirs;
  // Skill and graph packages: the X.yaml and SKILL.md their loaders read.
  std::vector<std::filesystem::path> skill_dirs;
  // Tool and external adapter manifests.
  std::vector<std::filesystem::path> definition_files;
  // The places the run's project and skills are read from, as spelled (a
  // link on the way included): the project's `fixtures`, `tools` and
  // `.zelk/tools`, and each skill's own (parser/tool_places). Told apart by
  // their last name. Wherever a link leads them, a bind that holds what they
  // lead to keeps it as it keeps those places in it.
  std::vector<std::filesystem::path> places;
  // The run's projects, from which a later run's lookup starts: what it
  // reads there (the skill places, each tool place and fixture place, and
  // the graph files the fixtures `zelk dev` runs target, parser/dev_fixtures)
  // is kept wherever the links on the way lead it, read only when a grant
  // is writable.
  std::vector<std::filesystem::path> projects;

  bool operator==(const ProtectedPaths&) const = default;
};

// Adds to `into` what `more` protects that `into` does not name yet.
void merge_protected_paths(ProtectedPaths& into, const ProtectedPaths& more);

}  // namespace zelk::process
