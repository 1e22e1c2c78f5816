// What a run keeps out of reach of every command it starts: the directories
// it writes or keeps state in and the definitions a later run trusts, chosen
// once per run (and per nested run) and handed down to every process
// preparation. Which definitions those are is gathered above this layer, by
// the readers that trust them, through base's definition opener: here they
// are only the steps it recorded.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "zelk/base/definition_opener.h"

namespace zelk::process {

// Gathers what a later run reads, for one run: reading it with the very
// readers that later trust it, through base's definition opener, while
// `record` is kept on the calling thread. The record's roots are the binds
// a command is granted (real, absolute): what a later run whose project is
// one of them, or lies above one, would read there is gathered too.
class DefinitionGathering {
 public:
  virtual ~DefinitionGathering() = default;
  virtual void gather(base::DefinitionRecord& record) const = 0;
};

// What a later run trusts, which no grant of a command the run starts may
// reach by content, rename, link or a new name: the directories the run
// writes or keeps state in, the definition files the run itself names (a
// tool's or an external adapter's manifest, the fixture a harness case was
// read from), and the gatherings of what its readers read.
struct ProtectedPaths {
  std::vector<std::filesystem::path> state_dirs;
  std::vector<std::filesystem::path> definition_files;
  std::vector<std::shared_ptr<const DefinitionGathering>> gatherings;

  bool operator==(const ProtectedPaths&) const = default;
};

// Adds to `into` what `more` protects that `into` does not name yet.
void merge_protected_paths(ProtectedPaths& into, const ProtectedPaths& more);

}  // namespace zelk::process
