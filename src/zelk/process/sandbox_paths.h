// The policy steps that turn a source's declared command into a checked plan
// before anything runs: declaration rules, the workspace directory, the
// working-directory policies, placeholder expansion of arguments and writable
// paths, and the path operations they share (lexical normalisation, canonical
// resolution that tolerates missing tails, component-wise containment).
// Nothing here writes to disk but `make_writable_grant_sources`, which makes
// the missing directories a judged grant is bound through, and
// `open_covered_definitions`, which makes a missing zelk state directory a
// bind would hold, as the run would make it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/parser/skill_source.h"
#include "zelk/process/child_process.h"
#include "zelk/process/process_error.h"
#include "zelk/process/protected_paths.h"

namespace zelk::process {

using SandboxDecl = std::optional<parser::SourceSandbox>;

// A path as text for messages and child variables: invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The declaration rules: readonly may request neither network nor writable
// paths; unrestricted-local-dev needs an approved escalation.
std::expected<void, ProcessError> validate_sandbox_profile_declaration(const SandboxDecl& sandbox);

// The network switch: the declared flag (the parser defaults it from the
// profile); false without a declaration.
bool sandbox_network_enabled(const SandboxDecl& sandbox);

// The workspace directory from ZELK_CWD, else INIT_CWD (the first present
// wins, even empty); a relative value is joined onto this process's
// directory. Nothing when neither is set.
std::expected<std::optional<std::filesystem::path>, ProcessError> resolve_sandbox_base_dir(const base::Environment& env);

// This process's directory, or Io with `context`.
std::expected<std::filesystem::path, ProcessError> current_dir_or(std::string_view context);
// The known workspace, else this process's directory (Io with `context` when unreadable).
std::expected<std::filesystem::path, ProcessError> workspace_or_current_dir(
    const std::optional<std::filesystem::path>& workspace, std::string_view context);

// The child's working directory under the declaration's cwd policy, checked
// for containment on canonical forms and returned lexically normalised.
std::expected<std::filesystem::path, ProcessError> resolve_sandbox_cwd(const std::optional<std::string>& declared_cwd,
                                                                        const SandboxDecl& sandbox,
                                                                        const std::filesystem::path& skill_dir,
                                                                        const std::optional<std::filesystem::path>& workspace);

// Replaces "{{KEY}}" / "{{ KEY }}" by the rendered input and "{{env.NAME}}" /
// "{{ env.NAME }}" by the environment value, in one left-to-right pass over
// `text`: what a replacement brings in is never expanded again, so an input
// cannot pull an environment value into the arguments. Never fails.
std::string expand_placeholders(std::string_view text, const base::JsonObject& inputs, const base::Environment& env);

// An input value as text: null "", booleans, numbers as JSON, strings bare,
// arrays and objects as compact JSON.
std::expected<std::string, ProcessError> render_input_value(const base::JsonValue& value);

// The declared writable paths with placeholders expanded; blank results and
// results still holding "{{" and "}}" are dropped.
std::vector<std::string> render_sandbox_writable_paths(const SandboxDecl& sandbox, const base::JsonObject& inputs,
                                                       const base::Environment& env);

// Refuses code points below 32 and 127 to 159 and the characters " ( ) ; \.
std::expected<void, ProcessError> check_writable_path_characters(std::string_view path);

// A workspace-write grant as judged: the grant resolved, and what its bind
// opens: the grant itself when it exists, else its own parent (the command
// makes the last name), never a directory above that. The source is held
// open and named by where that descriptor really lies, so what is bound is
// what was judged. A parent that does not exist yet is made just before the
// sandbox starts: until then `opened` holds the workspace and `unmade` the
// names that lead from it down to `source`.
struct WritableGrant {
  std::filesystem::path path;
  std::filesystem::path source;
  UniqueFd opened;
  std::filesystem::path unmade;
};

// Resolves the workspace-write grants (other profiles grant nothing): each
// path joined onto `cwd` when relative (and onto this process's directory
// when `cwd` is relative too), its existing part opened, and required to lie
// in the workspace, with what it opens: a grant that does not exist yet
// opens its parent, which is what gets bound. No grant may be or lie in any
// of `protected_dirs` (the directories the run itself writes or a later run
// trusts); one whose bind merely covers one is kept clear of it by
// open_covered_definitions. A grant below something that is no directory (a
// file, or a link that leads to no directory) can never be made and is
// refused (SandboxViolation naming the grant and that name).
std::expected<std::vector<WritableGrant>, ProcessError> resolve_sandbox_writable_paths(
    const SandboxDecl& sandbox, const std::vector<std::string>& rendered, const std::filesystem::path& cwd,
    const std::optional<std::filesystem::path>& workspace, const std::vector<std::filesystem::path>& protected_dirs);

// Makes the directories the grants' sources still lack, one name at a time
// from the workspace's descriptor, never following a link, and leaves each
// grant holding its source open. A name on the way that has become a file or
// a link is refused as at judging (SandboxViolation), with nothing made below
// it; Io with "making sandbox writable path" when a name cannot be made or
// opened otherwise, or the source made is not where it was judged to lie.
// Call it after every check, just before the sandbox starts.
std::expected<void, ProcessError> make_writable_grant_sources(std::vector<WritableGrant>& grants);

// A directory or file opened without following a link, named where it lies.
struct OpenedDefinition {
  std::filesystem::path path;
  UniqueFd opened;
};

// What keeps the run's definitions and state where they are under the
// grants' binds: every directory inside a bind (below its root) on the way
// to one, to be bound onto itself so that it can be neither renamed nor
// removed, and every definition file and kept directory a bind covers, to
// be bound read-only over itself (shallowest first).
struct DefinitionBinds {
  std::vector<OpenedDefinition> fixed_dirs;
  std::vector<OpenedDefinition> readonly_paths;
  // False when this process ran out of descriptors holding them: they were
  // judged all the same, one at a time, and none is held open, so that a
  // caller can say how many the grant keeps.
  bool held = true;
};

// Gathers what the grants' binds would let a command change of what a later
// run trusts, and keeps it in place. Kept read-only whole: the state
// directories (one a bind would hold that does not exist yet is made first,
// unless a state directory above it is kept). Then, with a
// base::DefinitionRecord of the binds kept on this thread, the definition
// files `protected_paths` names are opened and every gathering reads what
// its readers read; of each walk recorded: every directory it passed inside
// a bind (below its root) is bound onto itself, so that it can be neither
// renamed nor removed; every link it followed that a bind holds, which could
// be re-pointed and cannot be bound in place, keeps the directory holding it
// read-only whole; a definition file it reached is bound read-only, a
// directory read whole (a fixture place) read-only onto itself; a missing
// name a link or a definition names, or a loader reads in a definition's
// directory, keeps the directory it would lie in read-only whole; and a
// directory that could not be read is kept whole, never taken for empty.
// Where such a directory is a grant's bind (or holds one), it cannot be kept
// whole, and the grant is refused (SandboxViolation, naming the link, the
// missing name and what leads to it, or the unreadable directory and its
// error, and saying what to grant instead); so is a grant inside a kept
// fixture directory. Io with "opening definition" when a name on the way to
// a definition cannot be examined, "making zelk state directory" when one
// cannot be made. Out of descriptors (EMFILE) while holding what is kept,
// it goes on judging without holding any (`held` false). The cost grows
// linearly with what is recorded.
std::expected<DefinitionBinds, ProcessError> open_covered_definitions(const ProtectedPaths& protected_paths,
                                                                      const std::vector<WritableGrant>& grants);

// Refuses a sandbox that would be handed `handed` descriptors, `kept` of
// them paths kept in place, where starting it takes more open files than
// this process may have (`open` are open now, the kept ones among them when
// `held`): SandboxViolation naming the numbers, the limit (ulimit -n) and a
// narrower grant as the way out.
std::expected<void, ProcessError> check_descriptor_room(std::size_t kept, std::size_t handed, std::size_t open,
                                                        bool held);

// The canonical form of `path`; a path that does not exist yet resolves
// through its nearest existing ancestor. Io with `context` when
// canonicalisation fails.
std::expected<std::filesystem::path, ProcessError> resolve_sandbox_path(const std::filesystem::path& path,
                                                                        std::string_view context);

// A path's name that names a directory entry: not empty, "." or "..".
bool is_normal_name(const std::filesystem::path& component);

// True when `path` equals `base` or lies below it, compared component by component.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace zelk::process
