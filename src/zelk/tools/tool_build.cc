/*
 * Turns one authored tool manifest into its normalised, fingerprinted form, and finds the
 * directories that may hold tools. build_tool_manifest parses the manifest text twice, as a typed
 * manifest and as a plain JSON document, fills gaps through resolve_tool_output and
 * default_runtime_command, and sends the result through the definition parser before writing. Each
 * step hands its error back at once, and the write is the last step that can fail. The order
 * matters inside too, because the typed manifest is emptied by moves halfway through.
 */
#include "zelk/tools/tool_build.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "zelk/base/file_io.h"
#include "zelk/parser/tool_manifest.h"
#include "zelk/tools/normalized_manifest.h"
#include "zelk/tools/tool_fingerprint.h"

namespace zelk::tools {
namespace {

namespace fs = std::filesystem;

// Owns the DIR handle for one scan, so each early return in scan_tool_directories closes it. A
// failed opendir leaves dir_ null and errno set, and the caller must read errno before another
// call can change it.
class DirectoryStream {
 public:
  // path access: zelk tool build lists the user's tools directory
  explicit DirectoryStream(const fs::path& path) : dir_(::opendir(path.c_str())) {}
  ~DirectoryStream() {
    if (dir_) ::closedir(dir_);
  }
  // A copy would lead to closedir running twice on one handle.
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

bool is_directory_entry(const dirent& entry, const fs::path& path, std::error_code& error) {
  // The listing's own type answers without a system call, and a symbolic link arrives as DT_LNK,
  // so it counts as no directory. Some filesystems report DT_UNKNOWN; then lstat, which does not
  // follow links either, decides.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  // path access: zelk tool build lists the user's tools directory
  if (::lstat(path.c_str(), &st) != 0) {
    // The false returned with an error does not mean "not a directory", so the caller has to look
    // at `error` before the result.
    error = base::last_error();
    return false;
  }
  return S_ISDIR(st.st_mode);
}

}  // namespace

CatalogResult<std::vector<fs::path>> scan_tool_directories(const fs::path& directory) {
  DirectoryStream stream(directory);
  if (!stream.get()) {
    // Only ENOENT counts as an empty result; a path naming a plain file gives ENOTDIR and becomes
    // an error.
    if (errno == ENOENT) return std::vector<fs::path>();
    return std::unexpected(ToolCatalogError::io("reading directory", directory, base::os_error_text(errno)));
  }
  std::vector<fs::path> out;
  while (true) {
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so
    // errno must be zero before each call to tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) {
      if (errno != 0) {
        return std::unexpected(ToolCatalogError::io("reading directory", directory, base::os_error_text(errno)));
      }
      break;
    }
    // The view points into the entry, which the next readdir may overwrite; the joined path below
    // holds its own copy.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = directory / name;
    std::error_code error;
    const bool keep = is_directory_entry(*entry, path, error);
    if (error) {
      return std::unexpected(ToolCatalogError::io("reading directory entry", path, base::os_error_text(error)));
    }
    if (keep) out.push_back(std::move(path));
  }
  // readdir promises no order, so sorting is what makes the result the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

std::string relative_display_path(const fs::path& root, const fs::path& path) {
  const std::vector<std::string> r = path_components(root);
  const std::vector<std::string> p = path_components(path);
  // Comparing whole components keeps a mere text prefix from matching: root /p does not lead
  // /pp/t, since p and pp differ. The size test comes first because std::equal would otherwise
  // read past the end of `p`.
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return display_path(path);
  fs::path rest;
  for (size_t i = r.size(); i < p.size(); ++i) rest /= p[i];
  return display_path(rest);
}

ToolOutput resolve_tool_output(const RawToolManifest& manifest) {
  // An authored block is taken as it stands, with nothing merged in from the contract: {"packet":
  // "p"} stays that way even beside a wrap_as of "result".
  if (manifest.output) return *manifest.output;
  ToolOutput out;
  if (!manifest.zelk) return out;
  const auto artifacts = manifest.zelk->find("artifacts");
  if (artifacts == manifest.zelk->end() || !artifacts->second.is_object()) return out;
  const JsonPayload& contract = artifacts->second;
  // A member of another type is skipped here without an error; the zelk block still goes whole
  // into the validation in build_tool_manifest.
  if (const JsonPayload* wrap_as = contract.find("wrap_as"); wrap_as && wrap_as->is_string()) {
    out.wrap_as = wrap_as->as_string();
  }
  if (const JsonPayload* named = contract.find("named_emits"); named && named->is_object()) {
    out.extra.emplace("named_emits", *named);
  }
  return out;
}

RuntimeCommand default_runtime_command(const JsonPayload& document) {
  RuntimeCommand out{.command = "node"};
  const JsonPayload* source = document.find("source");
  if (source && source->is_object()) {
    if (const JsonPayload* command = source->find("command"); command && command->is_string()) {
      out.command = command->as_string();
    }
    if (const JsonPayload* args = source->find("args"); args && args->is_array()) {
      for (const JsonPayload& arg : args->as_array()) {
        // Arguments that are not text are dropped, but an empty text is kept: ["a", 1, ""] gives
        // "a" and "".
        if (arg.is_string()) out.args.push_back(arg.as_string());
      }
    }
  }
  // Covers args that are missing, not an array, empty, or without a single text in them.
  if (out.args.empty()) out.args.push_back("./run.mjs");
  return out;
}

CatalogResult<ToolBuildEntry> build_tool_manifest(const fs::path& project_root, const fs::path& tool_directory,
                                                  std::string_view toolkit_version) {
  const fs::path manifest_path = tool_directory / kToolManifestFileName;
  auto text = read_tool_text(manifest_path, "reading tool manifest");
  if (!text) return std::unexpected(std::move(text.error()));
  // The typed parse runs first, so for [] the caller sees its error and not that of the object
  // check below.
  auto raw = parse_raw_tool_manifest(*text);
  if (!raw) return std::unexpected(ToolCatalogError::json("parsing tool manifest", manifest_path, raw.error().to_string()));
  auto document = parse_json_payload_document(*text);
  if (!document) {
    return std::unexpected(ToolCatalogError::json("parsing tool manifest", manifest_path, document.error().to_string()));
  }
  // The typed parse also accepts an array with one element per field, so a well-formed 13-element
  // array gets this far and is turned away here.
  if (!document->is_object()) {
    return std::unexpected(ToolCatalogError::validation(manifest_path, "manifest.json must be an object."));
  }

  // The output block and the schema hash must be computed while *raw is whole, because the
  // initialiser below moves its members out.
  ToolOutput output = resolve_tool_output(*raw);
  auto source_hash = resolve_tool_source(tool_directory);
  if (!source_hash) return std::unexpected(std::move(source_hash.error()));
  std::string schema_hash = compute_schema_hash(*raw, output);

  // Members are initialised in the order written, so raw->source is already moved from when the
  // runtime is chosen; the default runtime is drawn from the separate `document` instead.
  NormalizedToolManifest normalized{
      .name = std::move(raw->name),
      .version = std::move(raw->version),
      .description = std::move(raw->description),
      .source = std::move(raw->source),
      .inputs = std::move(raw->inputs),
      .scopes = std::move(raw->scopes),
      .risk = std::move(raw->risk),
      .zelk = std::move(raw->zelk),
      .runtime = raw->runtime ? std::move(*raw->runtime) : default_runtime_command(*document),
      .output = std::move(output),
      .retry = raw->retry,
      .idempotency = std::move(raw->idempotency),
      .mutating = raw->mutating,
      .source_hash = std::move(*source_hash),
      .schema_hash = std::move(schema_hash),
      .toolkit_version = std::string(toolkit_version),
  };

  // This compact text serves only the check: the parser judges the manifest as JSON, the way a
  // later reader meets it, and not the struct in memory.
  auto compact = serialize_tool_manifest_compact(normalized);
  if (!compact) {
    return std::unexpected(ToolCatalogError::json("serializing tool manifest", manifest_path, compact.error().message()));
  }
  auto parsed = parser::parse_tool_manifest_json(*compact);
  if (!parsed) return std::unexpected(ToolCatalogError::validation(manifest_path, parsed.error().message()));
  if (auto valid = parser::validate_tool_manifest(*parsed); !valid) {
    return std::unexpected(ToolCatalogError::validation(manifest_path, valid.error().message()));
  }
  if (auto written = write_tool_manifest(manifest_path, normalized); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The hashes can be moved out only now, since write_tool_manifest still needed them.
  return ToolBuildEntry{
      .path = relative_display_path(project_root, tool_directory),
      .manifest = relative_display_path(project_root, manifest_path),
      .source_hash = std::move(normalized.source_hash),
      .schema_hash = std::move(normalized.schema_hash),
  };
}

}  // namespace zelk::tools
