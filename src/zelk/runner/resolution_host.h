// How a running graph reaches whoever started it: requests it cannot settle
// itself (approval gates, questions, agent acts) go to the run's resolution
// host, which answers them or leaves them pending, and every progress event
// and failure notice passes through the host too. The hosts of the system
// live here: the silent host of parallel branches, the harness fixture host,
// the pending queue of served runs and the skill-run host.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/agent_act.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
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
};

// The requests themselves are the agent adapter's records, read and written
// by its one reader and writer.
using adapters::ApprovalGate;
using adapters::ResolutionRequest;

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

// The host of `zelk skill` graph runs: answers a request whose id is in the
// answers map with that value (actor agent), and queues every other one in
// its written form. The managed agent is not consulted in this build.
class SkillRunHost final : public ResolutionHost {
 public:
  struct Pending {
    std::string id;
    base::JsonValue request;
  };

  explicit SkillRunHost(base::JsonObject answers) : answers_(std::move(answers)) {}
  ResolutionOutcome resolve(ResolutionRequest request) override;
  const std::vector<Pending>& pending() const { return pending_; }
  // Forgets the requests of an earlier pass.
  void clear_pending() { pending_.clear(); }

 private:
  base::JsonObject answers_;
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
