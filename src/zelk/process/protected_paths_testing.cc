/*
 * Replays a fixed list of reads through base's definition opener, standing in for the real readers
 * in tests.
 */
#include "zelk/process/protected_paths_testing.h"

#include <utility>

namespace zelk::process::testing {
namespace {

class ScriptedGathering final : public DefinitionGathering {
 public:
  explicit ScriptedGathering(std::vector<ScriptedRead> reads) : reads_(std::move(reads)) {}
  // The parameter goes unused because the opener notes its steps in the record kept on the calling
  // thread. Results are dropped, so a failed read does not stop the later ones.
  void gather(base::DefinitionRecord&) const override {
    for (const ScriptedRead& r : reads_) {
      const base::DefinitionRead read{r.naming, r.trust, r.kind};
      if (r.list) {
        (void)base::list_definition_directory(r.path, read);
      } else {
        (void)base::stat_definition(r.path, read);
      }
    }
  }

 private:
  std::vector<ScriptedRead> reads_;
};

}  // namespace

std::shared_ptr<const DefinitionGathering> scripted_gathering(std::vector<ScriptedRead> reads) {
  return std::make_shared<const ScriptedGathering>(std::move(reads));
}

ProtectedPaths protecting_skill(std::vector<std::filesystem::path> state, const std::filesystem::path& skill_dir) {
  const auto part = [&](const char* name) {
    return ScriptedRead{skill_dir / name, base::Naming::kLoaderPart, base::Trust::kFile, "skill definition", false};
  };
  // For skill_dir "ws/skill" the reads are "ws/skill", "ws/skill/X.yaml" and "ws/skill/SKILL.md",
  // in that order.
  return ProtectedPaths{
      std::move(state),
      {},
      {scripted_gathering({ScriptedRead{skill_dir, base::Naming::kLookedFor, base::Trust::kPlace, "definition", false},
                           part("X.yaml"), part("SKILL.md")})}};
}

}  // namespace zelk::process::testing
