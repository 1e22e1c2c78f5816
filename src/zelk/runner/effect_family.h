// Effect families: kinds of outside effect (moving money, acting under an
// operator's grant) that must be admitted, made idempotent and recorded. The
// runner asks every family of the run's registry the same questions at fixed
// points of every step through this interface and knows nothing of any one
// family; a family answers with an EffectFamilyError on failure.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/skill_output.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/kernel/step_witness.h"
#include "zelk/parser/graph.h"
#include "zelk/process/protected_paths.h"
#include "zelk/receipt/receipt.h"
#include "zelk/runner/run_environment.h"

namespace zelk::runner {

// The one error of every family operation and of the registry. Each variant
// carries the family's name first; message() is its display text.
class EffectFamilyError {
 public:
  enum class Kind { kAlreadyConfigured, kNotConfigured, kInvalid, kRejected, kFailed };

  static EffectFamilyError already_configured(std::string family);
  static EffectFamilyError not_configured(std::string family);
  static EffectFamilyError invalid(std::string family, std::string message);
  // A refusal on authority grounds of the act `verb`.
  static EffectFamilyError rejected(std::string family, kernel::AuthorityVerb verb, std::string reason);
  // An internal failure; `phase` is a fixed text naming what was being done.
  static EffectFamilyError failed(std::string family, std::string phase, std::string message);

  Kind kind() const { return kind_; }
  const std::string& family() const { return family_; }
  // The message of Invalid and Failed, the reason of Rejected; empty otherwise.
  const std::string& detail() const { return detail_; }
  const std::string& phase() const { return phase_; }
  kernel::AuthorityVerb verb() const { return verb_; }

  // "effect family {} is already configured", "... is not configured",
  // "... is invalid: {}", "... rejected {verb}: {}", "... failed during {phase}: {}".
  std::string message() const;

  friend bool operator==(const EffectFamilyError&, const EffectFamilyError&) = default;

 private:
  EffectFamilyError(Kind kind, std::string family) : kind_(kind), family_(std::move(family)) {}

  Kind kind_;
  std::string family_;
  std::string detail_;
  std::string phase_;
  kernel::AuthorityVerb verb_ = kernel::AuthorityVerb::kRead;
};

// The verb as error texts show it: its variant name ("Commit", "SpawnChild").
std::string_view authority_verb_variant_name(kernel::AuthorityVerb verb);

template <class T>
using EffectResult = std::expected<T, EffectFamilyError>;

// Family-specific state carried by an admission or a replay and read back
// only by the family that made it (by a downcast); a family handed a context
// of another type answers Failed with its own name.
class EffectFamilyContext {
 public:
  virtual ~EffectFamilyContext() = default;
};

// What replay, recovery and admission look at, all borrowed from the runner.
struct EffectStepView {
  const parser::GraphStep& step;
  const base::JsonObject& inputs;            // the step's bound inputs
  const RunEnvironment& env;                 // families read their settings here, never from the process
  const std::filesystem::path& skill_dir;    // base of relative effect-state paths
  const std::optional<std::string>& receipt_dir;  // the run's own receipt directory, if it names one
  // What the run protects from the processes it starts (a family's own
  // processes included).
  const process::ProtectedPaths& protected_paths;
};

// A family's admission of a step: the authority recorded in the step's
// admission witness, and the family that admitted it.
struct EffectAdmission {
  kernel::AuthorityAdmissionWitness authority;
  std::string family_name;
  std::shared_ptr<const EffectFamilyContext> context;
};

// A sealed earlier result of the step that may be replayed instead of
// running it again. The rebuilt receipt must have this id and digest.
struct EffectReplayRecord {
  std::string receipt_id;
  std::string created_at;
  std::string digest;
  std::string family_name;
  base::JsonObject outputs;  // "status", "stdout", "stderr" and payload members
  std::shared_ptr<const EffectFamilyContext> context;
};

class EffectFamily;

// The admission a step runs under, handed to its handler and back to the
// admitting family's later hooks. Those hooks find the family by name again,
// so a name missing from the registry fails them with NotConfigured.
struct EffectFamilyBinding {
  kernel::AuthorityAdmissionWitness authority;
  std::string family_name;
  std::shared_ptr<const EffectFamily> family;
  std::shared_ptr<const EffectFamilyContext> context;
};

// What the completion hooks of a bound step are given: the step, its
// binding, its output (whose metadata they may write), the mapped outputs and
// the receipt sealed for it.
struct EffectCompletion {
  const parser::GraphStep& step;
  const EffectFamilyBinding& binding;
  adapters::SkillOutput& output;
  const base::JsonObject& outputs;
  const receipt::Receipt& receipt;
};

// One effect family. A family keeps no state of its own between calls (what
// must outlive a step goes to its effect-state store) and may be called from
// several fanout threads at once. A family with nothing to do at a point
// answers success, no replay, no admission or an empty list.
class EffectFamily {
 public:
  virtual ~EffectFamily() = default;

  virtual std::string_view family_name() const = 0;
  // Whether the step may use the runtime index and run as a parallel fanout branch.
  virtual bool allows_runtime_index(const EffectStepView& view) const = 0;
  // Before every step: is the step's effect already sealed?
  virtual EffectResult<std::optional<EffectReplayRecord>> replay_lookup(const EffectStepView& view) const = 0;
  // Before every step that is not replayed: may it run now?
  virtual EffectResult<void> recovery_lookup(const EffectStepView& view) const = 0;
  // Before every step that is not replayed: does this family admit and bind it?
  virtual EffectResult<std::optional<EffectAdmission>> admit_effect(const EffectStepView& view) const = 0;
  // A bound step's output once its outputs are mapped; the family may extend the output's metadata.
  virtual EffectResult<void> check_effect_output(const parser::GraphStep& step, const EffectFamilyBinding& binding,
                                                 adapters::SkillOutput& output,
                                                 const base::JsonObject& outputs) const = 0;
  // After a bound step's receipt is sealed, in this order.
  virtual EffectResult<void> record_rail_result(const EffectCompletion& completion) const = 0;
  virtual EffectResult<void> persist_effect_state(const EffectCompletion& completion) const = 0;
  // Replay: before the replayed outputs are mapped; may extend the output's metadata.
  virtual EffectResult<void> record_replayed_proof(const parser::GraphStep& step, const EffectReplayRecord& record,
                                                   adapters::SkillOutput& output) const = 0;
  // Replay, last: the rebuilt receipt, the replayed output and the replay's evidence references.
  virtual EffectResult<void> replay_outcome(const parser::GraphStep& step, const EffectReplayRecord& record,
                                            const receipt::Receipt& rebuilt, const adapters::SkillOutput& output,
                                            const std::vector<base::Reference>& evidence) const = 0;
  // While a graph receipt is sealed, for every kept step: re-derives the
  // proofs kept in the step output's metadata against the step's re-sealed
  // receipt, refusing stored evidence that no longer matches its sealed digest.
  virtual EffectResult<void> refresh_supervisor_proof(adapters::SkillOutput& output,
                                                      const receipt::Receipt& receipt) const = 0;
  // The references a bound step's receipt grants under.
  virtual EffectResult<std::vector<base::Reference>> evidence_refs(const EffectFamilyBinding& binding) const = 0;
  // The references of a replayed step's rebuilt receipt.
  virtual EffectResult<std::vector<base::Reference>> replay_evidence_refs(const EffectReplayRecord& record) const = 0;
};

// Family name -> family, consulted in ascending byte order of the names. Built
// once per command and lent read-only to its runs; empty is valid.
using EffectFamilyRegistry = std::map<std::string, std::shared_ptr<const EffectFamily>>;

// The registry of this build: the payment family, its finality supervisor
// chosen from the process environment, and the provider-permission family.
EffectFamilyRegistry build_effect_families(const base::Environment& process_env);

// The registry lent to a run, or an empty one when none was (nullptr).
const EffectFamilyRegistry& registry_or_empty(const EffectFamilyRegistry* registry);

// Adds `family` under its own name; a name already present is AlreadyConfigured.
EffectResult<void> register_effect_family(EffectFamilyRegistry& registry, std::shared_ptr<const EffectFamily> family);

// The family registered under exactly `name`, or NotConfigured with that name.
EffectResult<std::shared_ptr<const EffectFamily>> find_effect_family(const EffectFamilyRegistry& registry,
                                                                     std::string_view name);

}  // namespace zelk::runner
