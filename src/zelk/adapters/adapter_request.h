// What every adapter of the adapter table is handed for one step: the step's
// source, the skill it belongs to, its inputs, the run's environment maps and
// the run's credentials. The adapter owns it once handed over.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/parser/skill_source.h"
#include "zelk/process/credentials.h"
#include "zelk/process/protected_paths.h"

namespace zelk::adapters {

struct AdapterRequest {
  parser::SkillSource source;
  std::string name;
  std::filesystem::path skill_dir;
  base::JsonObject inputs;
  // Entries that replace `inputs` entries of the same name where an adapter
  // reads input values (the http and mcp adapters); a tool catalog fills it
  // from its caller, graph steps leave it empty.
  base::JsonObject input_overlay;
  base::Environment env;  // the run's child environment map
  // The command's own snapshot (without signing variables): its TMPDIR is
  // where the process's temporary directories go, whatever the run's map says.
  base::Environment command_env;
  // What the run writes or a later run trusts (its state directories and
  // definitions): no sandbox grant of a process it starts may reach them.
  process::ProtectedPaths protected_paths;
  // The run's credentials: the observation the run driver records and the
  // values delivered to the run (`process_env`), which adapters redact from
  // what they report.
  process::CredentialDelivery credential;
};

// `inputs` with every entry of `input_overlay` put over it.
base::JsonObject overlaid_inputs(const AdapterRequest& request);

}  // namespace zelk::adapters
