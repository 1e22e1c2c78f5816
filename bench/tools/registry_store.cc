// Prepares the stores of the registry benchmark, which then times `zelk registry`:
//   registry_store search-store <root> <skills> <versions>   fills a store
//   registry_store package <root> <work>    stores a 1 MB package, unsigned;
//       its files go to <work>/files and the manifest text to <work>/manifest.txt
//   registry_store sign <root> <work>       stores the version again with the
//       signature in <work>/signature (raw 64 bytes) as key "bench" of "acme"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/base64.h"
#include "zelk/registry/local_publish.h"
#include "zelk/registry/local_store.h"
#include "zelk/registry/manifest_verification.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;
using namespace zelk::registry;

// Each mode builds its data from fixed text and hands it to the registry library. The package and
// sign modes are two halves of one sequence: package publishes the version and writes out its
// manifest text, a signature file is then put in the work directory by other means, and sign loads
// the stored version and writes it back with that signature attached. Both halves derive the
// manifest from the stored record through the same function, which keeps the signed fields equal.
// The search-store mode stands apart and only publishes many small versions.
constexpr std::string_view kProfile =
    "skill: {}\nrunners:\n  main:\n    default: true\n    type: cli-tool\n    command: echo\n";

// The size asked for is a minimum that includes the front matter. Whole 64-byte lines are added
// until it is reached, so the result can run over by up to 63 bytes.
std::string markdown(std::string_view name, size_t body_bytes) {
  std::string text = fmt::format(
      "---\nname: {}\ndescription: Formats and checks {} records\nsource:\n  type: cli-tool\n  command: echo\n---\n",
      name, name);
  while (text.size() < body_bytes) text += "Reads the input, checks every record and writes a short report.\n";
  return text;
}

// Returns the exit status, so that callers can report and leave in one statement.
int fail(const std::string& message) {
  std::fprintf(stderr, "registry_store: %s\n", message.c_str());
  return 1;
}

int search_store(const fs::path& root, int skills, int versions) {
  for (int s = 0; s < skills; ++s) {
    const std::string name = fmt::format("tool-{}", s);
    for (int v = 0; v < versions; ++v) {
      LocalPublishRequest request;
      // Owners alternate by skill, not by version: tool-0 belongs to globex, tool-1 to acme, and
      // all versions of a skill keep one owner.
      request.owner = s % 2 ? "acme" : "globex";
      request.version = fmt::format("1.0.{}", v);
      request.profile_document = fmt::format(kProfile, name);
      // The version number doubles as the seconds, which gives later versions later times for v
      // from 0 to 59.
      request.created_at = fmt::format("2024-05-01T10:00:{:02}.000Z", v);
      request.package_files = {{"docs/usage.md", std::string(1024, 'u')}};
      auto published = publish_to_local_registry(root, markdown(name, 2048 + v), std::move(request));
      if (!published) return fail(published.error().message());
    }
  }
  return 0;
}

// The version acme/tool@1.0.0 with 16 package files of 64 KiB.
LocalPublishRequest package_request() {
  LocalPublishRequest request;
  request.owner = "acme";
  request.version = "1.0.0";
  request.profile_document = fmt::format(kProfile, "tool");
  request.created_at = "2024-05-01T10:00:00.000Z";
  for (int i = 0; i < 16; ++i) {
    std::string content;
    while (content.size() < 65536) content += fmt::format("line {} of file {}: some package text\n", content.size(), i);
    // The loop stops at or past the limit, so the last line is cut to make the size exact; 16
    // files of 65536 bytes come to 1048576. Byte offset and file number in each line keep the
    // contents from repeating.
    content.resize(65536);
    request.package_files.push_back({fmt::format("data/part-{:02}.txt", i), std::move(content)});
  }
  return request;
}

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::string out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out.append(buffer, n);
  std::fclose(f);
  return out;
}

// Leaves the signature value unset, because package needs only the fields that go into the
// canonical text; sign fills the value in afterwards.
RegistrySignedManifest manifest_of(const RegistrySkillVersion& v) {
  RegistrySignedManifest m;
  m.schema = std::string(kSignedManifestSchema);
  m.skill_id = v.skill_id;
  m.version = v.version;
  m.digest = v.digest;
  m.profile_digest = v.profile_digest;
  m.package_digest = v.package_digest;
  m.signer = {"acme", "bench"};
  m.signature.alg = std::string(kSignedManifestAlgorithm);
  return m;
}

int package(const fs::path& root, const fs::path& work) {
  auto request = package_request();
  const std::string md = markdown("tool", 4096);
  write_file(work / "files" / "SKILL.md", md);
  // The files are copied out before publishing, since the request is moved away by that call.
  write_file(work / "files" / "X.yaml", *request.profile_document);
  for (const auto& f : request.package_files) write_file(work / "files" / f.path, f.content);
  auto published = publish_to_local_registry(root, md, std::move(request));
  if (!published) return fail(published.error().message());
  // The digests come from the published record, so the manifest text can only be written once
  // publishing has succeeded.
  const RegistrySignedManifest m = manifest_of(published->record);
  // No newline is added, so the file holds the canonical text byte for byte, ready to be signed as
  // it is.
  write_file(work / "manifest.txt",
             signed_manifest_canonical_text(m.skill_id, m.version, m.digest, m.profile_digest, m.package_digest,
                                            m.signer.id, m.signer.key_id));
  return 0;
}

int sign(const fs::path& root, const fs::path& work) {
  auto stored = load_registry_versions(root, "acme/tool", std::string("1.0.0"));
  // The first test catches a failed load, the second a load that worked but found no such version.
  if (!stored || !*stored) return fail("acme/tool@1.0.0 is not stored");
  RegistrySkillVersion v = std::move(**stored);
  RegistrySignedManifest m = manifest_of(v);
  // The raw signature bytes are encoded with the URL-safe alphabet, though the prefix reads just
  // "base64:".
  m.signature.value = "base64:" + base::base64url_encode(read_file(work / "signature"));
  v.signed_manifest = std::move(m);
  v.trust_tier = TrustTier::kVerified;
  auto store = OpenedLocalStore::open_or_make(root);
  if (!store) return fail(store.error().message());
  auto written = write_local_registry_version(*store, std::move(v), true);
  if (!written) return fail(written.error().message());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped, so the sizes below count the mode word plus its operands.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "search-store") return search_store(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
  if (args.size() == 3 && args[0] == "package") return package(args[1], args[2]);
  if (args.size() == 3 && args[0] == "sign") return sign(args[1], args[2]);
  return fail("unknown usage");
}
