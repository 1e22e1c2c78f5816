// How a running graph reaches whoever started it: requests it cannot settle
// itself (approval gates, questions, agent acts) go to the run's resolution
// host, which answers them or leaves them pending, and every progress event
// and failure notice passes through the host too. The hosts of the system
// live here: the silent host of parallel branches, the harness fixture host,
// the pending queue of served runs and the skill-run host.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/agent_act.h"
#include "zelk/adapters/agent_managed.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/reference.h"
#include "zelk/runner/journal.h"

namespace zelk::runner {

enum class ResolutionActor { kHuman, kAgent };

// "Human" or "Agent", as messages show the actor.
std::string_view resolution_actor_display(ResolutionActor actor);
// "human" or "agent", as documents record the actor.
std::string_view resolution_actor_name(ResolutionActor actor);

struct ResolutionAnswer {
  base::JsonValue payload;
  ResolutionActor actor = ResolutionActor::kHuman;
  // Where the answer was read, when it came from an answers file: the
  // receipt of the act it settles names it among its evidence.
  std::optional<base::Reference> provenance;
};

// The requests themselves are the agent adapter's records, read and written
// by its one reader and writer.
using adapters::ApprovalGate;
using adapters::ResolutionRequest;

// The packets of pending requests that an MCP tool result carries: each
// request in its written form, in order. `Json` "serializing MCP host result"
// when one cannot be written (a non-finite number); no partial list then.
std::expected<base::JsonArray, adapters::RuntimeError> write_host_request_packets(
    const std::vector<ResolutionRequest>& requests);

// No answer leaves the request open; the caller decides what that means.
using ResolutionOutcome = std::expected<std::optional<ResolutionAnswer>, adapters::RuntimeError>;

class ResolutionHost {
 public:
  virtual ~ResolutionHost() = default;
  // Sees every progress event of the run; an error ends the run.
  virtual std::expected<void, adapters::RuntimeError> record_event(ExecutionEvent event);
  virtual ResolutionOutcome resolve(ResolutionRequest request) = 0;
  // Hears "step {} failed" for every failed step; an error ends the run.
  virtual std::expected<void, adapters::RuntimeError> receive_text(std::string text);
};

// Answers nothing: the host of steps that run on their own threads, where
// nobody can be asked.
class SilentResolutionHost final : public ResolutionHost {
 public:
  ResolutionOutcome resolve(ResolutionRequest request) override;
};

// Keeps every request, in arrival order, for the caller to report after the run.
class PendingQueueHost final : public ResolutionHost {
 public:
  ResolutionOutcome resolve(ResolutionRequest request) override;
  const std::vector<ResolutionRequest>& pending() const { return pending_; }

 private:
  std::vector<ResolutionRequest> pending_;
};

// Lets tests point the managed agent at a loopback model server; the program
// never sets it.
using ManagedAgentSeam = std::function<void(adapters::ManagedAgentContext&)>;

// What a run lends the managed agent: the run's child environment map (for
// its configuration and every tool run), the command's snapshot without
// signing variables, the skill directory, the credentials and the tool runner.
struct ManagedAgentAccess {
  adapters::ManagedAgentRun run;
  ManagedAgentSeam seam;
};

// The managed agent's answer to `request`: nothing when it is not configured
// for the "anthropic" provider; the configuration error, or the loop's
// failure text wrapped whole as `SkillFailed` of "managed-agent" ("skill
// 'managed-agent' failed: skill 'managed-agent' failed: anthropic returned
// status 500").
std::expected<std::optional<adapters::ManagedAgentOutcome>, adapters::RuntimeError> answer_with_managed_agent(
    const ResolutionRequest& request, const ManagedAgentAccess& access);

// The host of `zelk skill` graph runs: answers a request whose id is in the
// answers map with that value (actor agent, with the answers file's
// provenance when the map came from one); lets the managed agent answer an
// agent act when it is configured; and queues every other request in its
// written form. A configured managed agent that fails fails the request.
class SkillRunHost final : public ResolutionHost {
 public:
  struct Pending {
    std::string id;
    base::JsonValue request;
  };

  explicit SkillRunHost(base::JsonObject answers, std::optional<base::Reference> answers_provenance = std::nullopt,
                        std::optional<ManagedAgentAccess> managed_agent = std::nullopt)
      : answers_(std::move(answers)),
        answers_provenance_(std::move(answers_provenance)),
        managed_agent_(std::move(managed_agent)) {}
  ResolutionOutcome resolve(ResolutionRequest request) override;
  const std::vector<Pending>& pending() const { return pending_; }
  // Forgets the requests of an earlier pass.
  void clear_pending() { pending_.clear(); }

 private:
  base::JsonObject answers_;
  std::optional<base::Reference> answers_provenance_;
  std::optional<ManagedAgentAccess> managed_agent_;
  std::vector<Pending> pending_;
};

// Answers from a harness case's answer document ("approvals" and "answers"
// objects), borrowed for the run.
class HarnessFixtureHost final : public ResolutionHost {
 public:
  explicit HarnessFixtureHost(const base::JsonObject& document) : document_(document) {}
  ResolutionOutcome resolve(ResolutionRequest request) override;

 private:
  const base::JsonObject& document_;
};

}  // namespace zelk::runner
