// `zelk new`: scaffolds a ready-to-run skill package into a directory that
// does not exist yet or is empty.
#include <dirent.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <string>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/unicode.h"
#include "zelk/cli/commands.h"
#include "zelk/home/state_error.h"
#include "zelk/workspace/workspace_text.h"

namespace zelk::cli {
namespace {

namespace fs = std::filesystem;
using base::last_error;
using home::WorkspaceStateError;

// A pattern for fmt, where {0} stands for the slug, so a literal brace added to this text would
// have to be doubled.
constexpr std::string_view kSkillMd =
    "---\n"
    "name: {0}\n"
    "description: {0} zelk skill. Replace this with what the skill does and returns.\n"
    "source:\n"
    "  type: cli-tool\n"
    "  command: node\n"
    "  args:\n"
    "    - run.mjs\n"
    "  timeout_seconds: 30\n"
    "  sandbox:\n"
    "    profile: readonly\n"
    "    cwd_policy: skill-directory\n"
    "inputs:\n"
    "  message:\n"
    "    type: string\n"
    "    required: true\n"
    "    description: Input the skill acts on. Replace with the real inputs.\n"
    "zelk:\n"
    "  input_resolution:\n"
    "    required:\n"
    "      - message\n"
    "---\n"
    "\n"
    "# {0}\n"
    "\n"
    "Describe what this skill does, when an agent should reach for it, and what it\n"
    "returns. Replace the echo in `run.mjs` with the real work, and add cases to\n"
    "`X.yaml` so the behaviour is locked by the harness.\n";

// Also a fmt pattern filled with the slug. The two cases mirror run.mjs: "hello" is echoed and the
// script ends normally, while an empty message makes it exit with 64, which the second case
// expects as process_failed. A change to the script's handling of empty input has to be matched
// here.
constexpr std::string_view kXYaml =
    "skill: {0}\n"
    "version: \"0.1.0\"\n"
    "\n"
    "catalog:\n"
    "  kind: skill\n"
    "  audience: public\n"
    "  visibility: public\n"
    "  role: canonical\n"
    "\n"
    "harness:\n"
    "  cases:\n"
    "    - name: {0}-smoke\n"
    "      runner: default\n"
    "      inputs:\n"
    "        message: hello\n"
    "      expect:\n"
    "        status: sealed\n"
    "        receipt:\n"
    "          schema: zelk.receipt.v1\n"
    "          state: sealed\n"
    "          disposition: closed\n"
    "          reason_code: process_closed\n"
    "    - name: {0}-empty-message-fails\n"
    "      runner: default\n"
    "      inputs:\n"
    "        message: \"\"\n"
    "      expect:\n"
    "        status: failure\n"
    "        receipt:\n"
    "          schema: zelk.receipt.v1\n"
    "          state: sealed\n"
    "          disposition: closed\n"
    "          reason_code: process_failed\n"
    "\n"
    "runners:\n"
    "  default:\n"
    "    default: true\n"
    "    type: cli-tool\n"
    "    command: node\n"
    "    args:\n"
    "      - run.mjs\n"
    "    inputs:\n"
    "      message:\n"
    "        type: string\n"
    "        required: true\n"
    "        description: Input the skill acts on.\n";

// Not a format string: the script's own braces stay as they are.
constexpr std::string_view kRunMjs =
    "// Inputs arrive as ZELK_INPUT_<NAME> environment variables. Do the work and\n"
    "// write the result to stdout. Replace this echo with the real logic.\n"
    "const message = process.env.ZELK_INPUT_MESSAGE ?? \"\";\n"
    "if (message.trim().length === 0) {\n"
    "  process.stderr.write(\"message is required\\n\");\n"
    "  process.exit(64);\n"
    "}\n"
    "process.stdout.write(`${message}\\n`);\n";

// A fmt pattern as well. Its prose names SKILL.md, X.yaml and run.mjs directly, so renaming a
// scaffolded file means editing this text too.
constexpr std::string_view kReadmeMd =
    "# {0}\n"
    "\n"
    "A native zelk skill: a `SKILL.md` contract, an `X.yaml` execution profile, and a\n"
    "`run.mjs` script. No build step and no dependencies.\n"
    "\n"
    "## Develop\n"
    "\n"
    "```bash\n"
    "zelk harness . --json                       # run the harness cases in X.yaml\n"
    "zelk skill . --input message=hello --json   # run the skill once\n"
    "zelk history                                # inspect the signed receipt\n"
    "```\n"
    "\n"
    "Edit `run.mjs` to do the real work, and keep both harness classes in `X.yaml`:\n"
    "one happy path and one stop, error, or refusal case.\n"
    "\n"
    "## Publish\n"
    "\n"
    "```bash\n"
    "zelk login --provider github --for publish\n"
    "zelk registry publish .   # the registry runs the harness as the publish gate\n"
    "```\n";

// Copied out without formatting, like the script, so braces would be harmless here.
constexpr std::string_view kGitignore = "node_modules/\n.zelk/\n*.tgz\n";

// The position of a name is the index file_content() switches on: entry 2, "run.mjs", gets the
// text of case 2. Reordering or extending one without the other would put the wrong text under a
// name. The files are written and reported in this order.
constexpr std::array<std::string_view, 5> kFileNames{"SKILL.md", "X.yaml", "run.mjs", "README.md", ".gitignore"};

// Picks the text by its position in kFileNames and fills in the slug where the text is a pattern.
// The default branch serves index 4, and would also catch a sixth name added without a case of its
// own.
std::string file_content(size_t index, const std::string& slug) {
  switch (index) {
    case 0:
      // fmt::runtime leaves the pattern to be checked when it is used, so a mistake in the
      // template throws fmt::format_error at run time instead of stopping the build.
      return fmt::format(fmt::runtime(kSkillMd), slug);
    case 1:
      return fmt::format(fmt::runtime(kXYaml), slug);
    case 2:
      return std::string(kRunMjs);
    case 3:
      return fmt::format(fmt::runtime(kReadmeMd), slug);
    default:
      return std::string(kGitignore);
  }
}

// Only a missing or empty directory may be scaffolded into.
std::expected<void, WorkspaceStateError> check_target(const fs::path& target) {
  // path access: the directory the user named for zelk new, which must be missing or empty
  DIR* dir = ::opendir(target.c_str());
  if (dir == nullptr) {
    // A missing directory is fine, since write_scaffold() makes it. Other failures are reported,
    // among them ENOTDIR when the name belongs to a regular file.
    if (errno == ENOENT) return {};
    return std::unexpected(WorkspaceStateError::io("reading scaffold target", target, last_error()));
  }
  bool empty = true;
  std::error_code read_error;
  while (true) {
    // readdir() returns null both at the end of the listing and on an error, and leaves errno
    // alone at the end. Clearing it before each call is what tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) read_error = last_error();
      break;
    }
    std::string_view name = entry->d_name;
    // The entries for the directory itself and its parent do not count. Hidden names do, so a
    // directory holding only .git is refused.
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  // Tested before emptiness: a listing that broke off early may have shown no entry yet, and would
  // otherwise pass as an empty directory.
  if (read_error) return std::unexpected(WorkspaceStateError::io("reading scaffold target", target, read_error));
  if (!empty) return std::unexpected(WorkspaceStateError::non_empty_directory(target));
  return {};
}

// Why the scaffold's directory could not be made or opened, as mkdir would
// tell it: a link in the way is a name that exists.
std::error_code scaffold_directory_error(const base::StoreDirectoryError& error) {
  // A link gets a file_exists error made here, in place of the code carried in the error; the
  // other kinds keep their own.
  if (error.kind == base::StoreDirectoryError::Kind::kLink) return std::make_error_code(std::errc::file_exists);
  return error.error;
}

// The scaffold's directory is made and opened once, and everything in it is
// made beneath it one name at a time: what root makes in another user's
// checkout is that user's from the start (as the nearest existing directory
// above it is), and no link of another user's leads a write out of that
// user's own directories. A file is never written through a link.
std::expected<void, WorkspaceStateError> write_scaffold(const fs::path& target, const std::string& slug) {
  // An existing directory has to be accepted here as well as a new one, because check_target()
  // lets an empty one through.
  auto root = base::StoreDirectory::open_or_make(target, 0777);
  if (!root)
    return std::unexpected(
        WorkspaceStateError::io("creating scaffold root", target, scaffold_directory_error(root.error())));
  // The scaffold's files all lie in its directory itself.
  for (size_t i = 0; i < kFileNames.size(); ++i) {
    std::string content = file_content(i, slug);
    // Guarantees a final newline. The present texts already end in one, so this acts only on a
    // later text that lacks it.
    if (!content.ends_with('\n')) content.push_back('\n');
    // The name is resolved against the opened root, not against the target path again; the full
    // path is put together below only for the error message.
    auto written = base::write_file_atomically(*root, kFileNames[i], content, base::WriteSync::kNone,
                                               base::TargetMode::kShared);
    // The first failure ends the loop, and files written before it stay in place.
    if (!written)
      return std::unexpected(
          WorkspaceStateError::io("writing scaffold file", target / kFileNames[i], written.error().error));
  }
  return {};
}

}  // namespace

// Works out the slug and the target, checks the target, writes the files and only then builds the
// report, so the report describes files that are already on disk. Each failure prints one message
// and gives status 1.
int run_new(const NewArgs& args, Io& io) {
  auto cwd = io.current_dir();
  if (!cwd) {
    io.print_error(fmt::format("failed to resolve cwd: {}", cwd.error().message()));
    return 1;
  }
  fs::path base_dir = base::base_directory_from_env(io.env(), *cwd);
  // The slug comes from the name even when a directory is given: the directory decides only where
  // the files go, and the slug is what the files call the skill.
  std::string slug = workspace::slugify_name(args.name);
  fs::path target;
  if (args.directory) {
    fs::path given{*args.directory};
    // With a directory of "/tmp/demo" the path is used as it stands; with "demo" it is placed
    // under base_dir.
    target = args.directory->starts_with('/') ? given : base_dir / given;
  } else {
    target = base_dir / slug;
  }

  // Must come before write_scaffold(), which does not look at what the directory already holds.
  if (auto checked = check_target(target); !checked) {
    io.print_error(checked.error().message());
    return 1;
  }
  if (auto written = write_scaffold(target, slug); !written) {
    io.print_error(written.error().message());
    return 1;
  }

  // A reference into target, holding the path's raw bytes, which need not be UTF-8. Both report
  // branches deal with that in their own way.
  const std::string& directory = target.native();
  std::array<std::string, 3> next_steps{fmt::format("cd {}", directory), "zelk harness . --json",
                                        "zelk skill . --input message=hello --json"};
  std::string output;
  if (args.json) {
    // The JSON report refuses a path that is not valid UTF-8 instead of altering it, so a program
    // reading the result never gets a directory name that differs from the real one. The text
    // report shows a lossy form.
    if (!base::is_valid_utf8(directory)) {
      io.print_error("failed to serialize new result: path contains invalid UTF-8 characters");
      return 1;
    }
    base::JsonWriter writer(base::JsonWriter::Style::kPretty);
    // Two objects are opened here, the outer one and the one under "new". The two end_object()
    // calls after next_steps close them in turn.
    writer.begin_object().member("status", "success").key("new").begin_object();
    writer.member("action", "skill").member("name", std::string_view(slug)).member("directory", std::string_view(directory));
    writer.key("files").begin_array();
    for (auto name : kFileNames) writer.string(name);
    writer.end_array().key("next_steps").begin_array();
    for (const auto& step : next_steps) writer.string(step);
    writer.end_array().end_object().end_object();
    auto text = writer.finish();
    if (!text) {
      io.print_error(fmt::format("failed to serialize new result: {}", text.error().message()));
      return 1;
    }
    output = std::move(*text);
  } else {
    std::string shown = base::utf8_lossy(directory);
    // The count is taken from kFileNames, and the last two commands are reused from next_steps, so
    // both reports stay in step. The cd command is built again from the lossy path.
    output = workspace::render_init_report(
        "zelk new", {{"skill", slug},
                     {"directory", shown},
                     {"files", std::to_string(kFileNames.size())},
                     {"next", fmt::format("cd {} && {} && {}", shown, next_steps[1], next_steps[2])}});
  }
  // A report that cannot be written counts as a failure, although the scaffold itself is complete.
  return io.write_out(output) ? 0 : 1;
}

}  // namespace zelk::cli
