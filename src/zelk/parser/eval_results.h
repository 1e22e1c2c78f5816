// The JSON objects in which parser evaluation writes back what the definition
// parser understood: skills, source blocks, artifact contracts, install
// origins, graphs, runner manifests and tool manifests. Member names are
// camelCase (snake_case inside execution, act, origin and receipt
// expectation blocks); optional members without a value are left out.
#pragma once

#include <optional>

#include "zelk/base/json_value.h"
#include "zelk/parser/graph.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/parser/skill_document.h"
#include "zelk/parser/skill_source.h"
#include "zelk/parser/tool_manifest.h"

namespace zelk::parser {

base::JsonValue write_skill_object(const SkillProfile& skill);
base::JsonValue write_source_object(const SkillSource& source);
// Null for no contract.
base::JsonValue write_artifact_contract(const std::optional<ArtifactContract>& contract);
base::JsonValue write_skill_install_origin(const SkillInstallOrigin& origin);
base::JsonValue write_graph_object(const GraphDefinition& graph);
base::JsonValue write_runner_manifest_object(const RunnerManifest& manifest);
base::JsonValue write_tool_manifest_object(const ToolManifestDefinition& tool);

}  // namespace zelk::parser
