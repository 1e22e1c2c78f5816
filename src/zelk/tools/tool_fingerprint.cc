/*
 * Computes two SHA-256 digests for a tool, one over its source files and one over its declared
 * interface. The source side starts a queue with two entry files; each file read is scanned for
 * quoted relative specifiers, and those that resolve to an existing file join the queue. Files are
 * keyed by canonical path in an ordered map, which ends import cycles and makes the digest
 * independent of discovery order. The schema side builds one payload and hashes its canonical
 * text. Changing how names, separators or ordering are formed changes the digests of tools that
 * did not change.
 */
#include "zelk/tools/tool_fingerprint.h"

#include <array>
#include <map>

#include "zelk/base/digest.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/tools/normalized_manifest.h"

namespace zelk::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoSource = "no-source";
// Order is precedence: the first existing candidate wins, so ./plain takes plain.ts even when
// plain.js lies beside it.
constexpr std::array<std::string_view, 7> kModuleExtensions = {".ts", ".tsx", ".mts", ".cts", ".js", ".mjs", ".cjs"};

// Resolves links and dot components, so a file reached by several spellings gets a single key. The
// path must exist, which callers test first.
CatalogResult<fs::path> canonical_or_error(const fs::path& path) {
  std::error_code ec;
  // path access: a file of the tool being fingerprinted, resolved to keep it below the tool's directory
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::unexpected(ToolCatalogError::io("resolving tool source", path, base::os_error_text(ec)));
  return out;
}

// The extension of the path's last component: the text after its last ".",
// when that "." is not the component's first byte and the text is UTF-8.
// `stem_end` is where the "." stands in `text`.
std::optional<std::string_view> extension_of(std::string_view text, size_t& stem_end) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  // The last dot of ".." is at index 1, so without this test it would pass the check below and
  // yield an empty extension.
  if (name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = name.substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return std::nullopt;
  // Only trailing slashes were cut, so the offset also holds in the caller's text: "a/b.js" has 6
  // bytes and an extension of 2, giving 3.
  stem_end = text.size() - extension.size() - 1;
  return extension;
}

// Where a specifier may lead, in the order the module loaders try them.
std::vector<fs::path> specifier_candidates(const fs::path& p) {
  const std::string& text = p.native();
  size_t stem_end = 0;
  std::vector<fs::path> out;
  if (auto extension = extension_of(text, stem_end)) {
    out.emplace_back(p);
    auto with = [&](std::string_view replacement) {
      out.emplace_back(text.substr(0, stem_end + 1) + std::string(replacement));
    };
    if (*extension == "js") {
      with("ts");
      with("tsx");
    } else if (*extension == "mjs") {
      with("mts");
      with("ts");
    } else if (*extension == "cjs") {
      with("cts");
      with("ts");
    }
    return out;
  }
  // Without an extension the bare path is no candidate itself: the suffixed files come first, then
  // the index files below it, so ./dir reaches dir/index.ts unless something like dir.ts exists.
  for (std::string_view extension : kModuleExtensions) out.emplace_back(text + std::string(extension));
  for (std::string_view extension : kModuleExtensions) out.push_back(p / ("index" + std::string(extension)));
  return out;
}

// The file a specifier found in `from` (canonical) reaches, canonicalised,
// or nothing when no candidate exists.
CatalogResult<std::optional<fs::path>> resolve_specifier(const fs::path& from, std::string_view specifier) {
  // A query or fragment is cut before the lookup: ./q.js?raw becomes ./q.js. With neither mark
  // present the search gives npos and substr keeps the whole text.
  specifier = specifier.substr(0, specifier.find_first_of("?#"));
  const fs::path joined = from.parent_path() / fs::path(std::string(specifier));
  for (const fs::path& candidate : specifier_candidates(joined)) {
    // path access: whether a file of the tool being fingerprinted is there
    if (!base::can_stat(candidate)) continue;
    auto canonical = canonical_or_error(candidate);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return std::optional<fs::path>(std::move(*canonical));
  }
  // An unresolved import is no error; it adds nothing to the digest.
  return std::optional<fs::path>();
}

// The path of `file` relative to `base`, as the digest names it.
std::string relative_source_text(const std::vector<std::string>& base, const fs::path& file) {
  const std::vector<std::string> components = path_component_texts(file);
  size_t shared = 0;
  while (shared < base.size() && shared < components.size() && base[shared] == components[shared]) ++shared;
  if (base.empty() || components.empty() || shared == 0) {
    return display_path(file);
  }
  std::vector<std::string_view> parts;
  // One ".." for each base component past the shared ones: from /t/tool to /t/shared/lib.ts the
  // shared count is 2 ("/" and "t"), giving ../shared/lib.ts.
  for (size_t i = shared; i < base.size(); ++i) parts.push_back("..");
  for (size_t i = shared; i < components.size(); ++i) parts.push_back(components[i]);
  if (parts.empty()) return ".";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// Starts from `extra` and lets the typed fields overwrite members of the same name. Unset fields
// and empty maps add no member, while a binding with nothing set still appears as {}.
JsonPayload output_schema(const ToolOutput& output) {
  PayloadMap out = output.extra;
  if (output.packet) out.insert_or_assign("packet", *output.packet);
  if (output.wrap_as) out.insert_or_assign("wrap_as", *output.wrap_as);
  if (!output.named_emits.empty()) {
    PayloadMap named;
    for (const auto& [k, v] : output.named_emits) named.emplace(k, v);
    out.insert_or_assign("named_emits", std::move(named));
  }
  if (!output.outputs.empty()) {
    PayloadMap outputs;
    for (const auto& [name, binding] : output.outputs) {
      PayloadMap b = binding.extra;
      if (binding.packet) b.insert_or_assign("packet", *binding.packet);
      if (binding.wrap_as) b.insert_or_assign("wrap_as", *binding.wrap_as);
      outputs.emplace(name, std::move(b));
    }
    out.insert_or_assign("outputs", std::move(outputs));
  }
  return out;
}

}  // namespace

std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  bool first = true;
  for (const fs::path& element : path) {
    const std::string& text = element.native();
    const bool at_start = first;
    first = false;
    // A trailing separator makes the iterator yield an empty last element. An inner "." is dropped
    // too, but ".." stays, since folding it could name another place when a link is involved.
    if (text.empty()) continue;
    if (text == "." && !at_start) continue;
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> path_component_texts(const fs::path& path) {
  std::vector<std::string> out = path_components(path);
  for (std::string& component : out) {
    if (!base::is_valid_utf8(component)) component = base::utf8_lossy(component);
  }
  return out;
}

// Purely textual: no file is touched and links are not followed. Equal bytes settle the answer
// without splitting either path.
bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || path_components(a) == path_components(b);
}

std::vector<std::string> extract_relative_specifiers(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    const char quote = text[i++];
    if (quote != '"' && quote != '\'') continue;
    const size_t start = i;
    size_t end = std::string_view::npos;
    while (i < text.size()) {
      if (text[i] == '\\') {
        // The escaped character is skipped unread, so an escaped quote does not close the literal.
        // A backslash at the very end moves `i` past the size; the unclosed branch then resets it.
        i += 2;
        continue;
      }
      if (text[i] == quote) {
        end = i;
        break;
      }
      ++i;
    }
    std::string_view literal;
    if (end != std::string_view::npos) {
      literal = text.substr(start, end - start);
      i = end + 1;
    } else {
      // An unclosed literal runs to the end of the text, less its last character.
      size_t last = text.size();
      while (last > start && (static_cast<unsigned char>(text[last - 1]) & 0xC0) == 0x80) --last;
      // `last` has stepped back over UTF-8 continuation bytes and the extra 1 drops the lead byte,
      // so a whole character goes. A quote that ends the text gives an empty literal.
      literal = text.substr(start, last > start ? last - 1 - start : 0);
      i = text.size();
    }
    if ((literal.size() >= 2 && literal.starts_with("./")) || (literal.size() >= 3 && literal.starts_with("../"))) {
      out.emplace_back(literal);
    }
  }
  return out;
}

CatalogResult<std::string> resolve_tool_source(const fs::path& tool_directory) {
  std::vector<fs::path> queue = {tool_directory / "src/index.ts", tool_directory / "run.mjs"};
  std::map<fs::path, std::string> visited;  // path order is component order
  // The queue grows inside this loop, so it is walked by index; an iterator into it could be
  // invalidated by push_back.
  for (size_t next = 0; next < queue.size(); ++next) {
    // path access: whether a file of the tool being fingerprinted is there
    if (!base::can_stat(queue[next])) continue;
    auto canonical = canonical_or_error(queue[next]);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    // Tested after canonicalising, so cycles, self-imports and links to a file already read end
    // here.
    if (visited.contains(*canonical)) continue;
    auto text = read_tool_text(*canonical, "reading tool source");
    if (!text) return std::unexpected(std::move(text.error()));
    for (const std::string& specifier : extract_relative_specifiers(*text)) {
      auto reached = resolve_specifier(*canonical, specifier);
      if (!reached) return std::unexpected(std::move(reached.error()));
      if (*reached) queue.push_back(std::move(**reached));
    }
    // Moved into the map only now, because the specifier loop still needs both the path and the
    // text.
    visited.emplace(std::move(*canonical), std::move(*text));
  }
  if (visited.empty()) return base::sha256_prefixed_hex(kNoSource);

  std::error_code ec;
  // path access: the tool's directory, resolved to keep what it fingerprints below it
  fs::path base_directory = fs::canonical(tool_directory, ec);
  if (ec) base_directory = tool_directory;
  const std::vector<std::string> base = path_component_texts(base_directory);
  base::Sha256Hasher hasher;
  // The length is explicit because a view built from the literal alone would stop at the zero byte
  // and be empty. A zero after each name and each text keeps their boundaries in the digest: "a"
  // with "bc" differs from "ab" with "c".
  const std::string_view zero("\0", 1);
  for (const auto& [path, contents] : visited) {
    hasher.update(relative_source_text(base, path));
    hasher.update(zero);
    hasher.update(contents);
    hasher.update(zero);
  }
  return base::sha256_prefixed_hex(hasher.finish());
}

std::string schema_document_text(const RawToolManifest& manifest, const ToolOutput& output) {
  PayloadMap document;
  // Empty inputs are left out, so an empty `inputs` object and a missing one give the same hash.
  if (!manifest.inputs.empty()) document.emplace("inputs", input_declarations_payload(manifest.inputs));
  if (manifest.zelk) {
    if (auto artifacts = manifest.zelk->find("artifacts"); artifacts != manifest.zelk->end()) {
      document.emplace("artifacts", artifacts->second);
    }
  }
  document.emplace("output", output_schema(output));
  return canonical_payload_json(document);
}

std::string compute_schema_hash(const RawToolManifest& manifest, const ToolOutput& output) {
  return base::sha256_prefixed_hex(schema_document_text(manifest, output));
}

// A value the writer refuses becomes an empty text instead of an error.
std::string canonical_payload_json(const JsonPayload& value) {
  return base::to_canonical_json(value, base::NumberForm::kPositional).value_or(std::string());
}

}  // namespace zelk::tools
