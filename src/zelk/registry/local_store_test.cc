/*
 * Checks the local store against real files in a temporary directory, apart from the encoder
 * cases, which touch no disk. The fixture gives each test a fresh directory and a root path that
 * does not exist until something is stored there. Tests plant files and then call the overloads
 * that take a path, so the store is opened anew on each call and files may change in between. Case
 * tables compare whole result strings or whole error messages, so a change of wording in the code
 * shows up here too.
 */
#include "zelk/registry/local_store.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "zelk/registry/percent_encoding.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using testing::store_version;
using testing::stored_version;
using zelk::testing::TempDir;
using zelk::testing::write_file;

std::string message_of(const RegistryStoreError& e) { return e.message(); }

TEST(StoreNames, PercentEncodingOfSegmentsAndRouteComponents) {
  EXPECT_EQ(percent_encode_path_segment("Team Blue"), "Team%20Blue");
  // A slash inside a segment has to be encoded, or one name would turn into two directory levels.
  EXPECT_EQ(percent_encode_path_segment("to@l+x/y%"), "to%40l%2Bx%2Fy%25");
  EXPECT_EQ(percent_encode_path_segment("a!'()*-._~z"), "a!'()*-._~z");
  EXPECT_EQ(percent_encode_path_segment("é"), "%C3%A9");
  EXPECT_EQ(percent_encode_url_component("my.skill name-_~"), "my%2Eskill%20name-_~");
  EXPECT_EQ(percent_encode_url_component("tool@1.0"), "tool%401%2E0");
  EXPECT_EQ(percent_encode_url_component(""), "");

  // The result column holds the decoded text or the error message. The rows show that names are
  // judged after decoding, since %2E%2E is refused as '..', that hex digits may be lower case and
  // that a plus sign stays a plus sign. Indexes in the UTF-8 messages count decoded bytes: in
  // ab%E2%82 the cut-off sequence starts at 2, after a and b.
  struct Case {
    std::string name, result;
  } cases[] = {
      {"Team%20Blue", "Team Blue"},
      {"a%2bb+c", "a+b+c"},
      {"", ""},
      {"a%2fb", "registry path component 'a/b' is not allowed"},
      {"%2E%2E", "registry path component '..' is not allowed"},
      {"a%5Cb", "registry path component 'a\\b' is not allowed"},
      {"bad%", "invalid registry version payload at registry_path: invalid percent encoding in 'bad%'"},
      {"bad%4", "invalid registry version payload at registry_path: invalid percent encoding in 'bad%4'"},
      {"bad%zz", "invalid registry version payload at registry_path: invalid percent encoding in 'bad%zz'"},
      {"a%FFb", "invalid registry version payload at registry_path: invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab%E2%82", "invalid registry version payload at registry_path: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    auto decoded = percent_decode_path_segment(c.name);
    EXPECT_EQ(decoded ? *decoded : decoded.error().message(), c.result) << c.name;
  }
}

class LocalStore : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "registry"; }
  TempDir dir_;
};

TEST_F(LocalStore, EncodesNamesAndOrdersVersionsByCreationThenVersionText) {
  auto odd = stored_version("Team Blue", "to@l", "1.0+build");
  EXPECT_EQ(store_version(root(), odd), root() / "Team%20Blue/to%40l/1.0%2Bbuild.json");
  EXPECT_EQ(load_registry_versions(root(), "Team Blue/to@l", std::nullopt).value()->version, "1.0+build");

  // The file names a to d do not follow the versions, so the lookups below succeed only if the
  // version inside the file is used.
  store_version(root(), stored_version("acme", "tool", "1.9.0", "2024-01-01"), "a.json");
  store_version(root(), stored_version("acme", "tool", "1.10.0", "2024-01-01"), "b.json");
  // This timestamp is longer than the others but sorts first as text, because the 3 in 2023 is
  // below the 4 in 2024.
  store_version(root(), stored_version("acme", "tool", "0.1.0", "2023-12-31T23:59:59.999Z"), "c.json");
  // The twin shares creation time and version with a.json, so only the file name can order them:
  // a.json comes before d.json.
  auto twin = stored_version("acme", "tool", "1.9.0", "2024-01-01");
  twin.digest = "second";
  store_version(root(), twin, "d.json");
  write_file(root() / "acme/tool/notes.txt", "ignored");

  auto versions = read_registry_skill_versions(root(), "acme/tool");
  ASSERT_TRUE(versions) << versions.error().message();
  std::vector<std::string> order;
  for (const auto& v : *versions) order.push_back(v.version + (v.digest == "second" ? "'" : ""));
  EXPECT_EQ(order, (std::vector<std::string>{"0.1.0", "1.10.0", "1.9.0", "1.9.0'"}));
  EXPECT_EQ(load_registry_versions(root(), "acme/tool", std::nullopt).value()->digest, "second");
  // A named version gives the first match, from a.json, while the line above gets the last entry,
  // from d.json.
  EXPECT_NE(load_registry_versions(root(), "acme/tool", "1.9.0").value()->digest, "second");
  EXPECT_EQ(load_registry_versions(root(), "acme/tool", "9.9.9").value(), std::nullopt);
  EXPECT_EQ(load_registry_versions(root(), "acme/absent", std::nullopt).value(), std::nullopt);
  EXPECT_EQ(message_of(load_registry_versions(root(), "acme", std::nullopt).error()),
            "invalid registry skill id 'acme'. Expected '<owner>/<name>'.");
}

TEST_F(LocalStore, ScansTheWholeStoreAndFailsOnAnyFault) {
  EXPECT_TRUE(scan_local_registry(root()).value().empty());
  store_version(root(), stored_version("zeta", "last", "1"));
  store_version(root(), stored_version("acme", "tool", "1", "2024-01-01"));
  store_version(root(), stored_version("acme", "tool", "2", "2024-02-01"));
  // Neither directory may show up or fail the scan: the first holds no version, and the second has
  // a name that cannot be decoded but no entry below it, so decoding is never tried.
  fs::create_directories(root() / "acme/empty");
  fs::create_directories(root() / "bad%");
  auto skills = scan_local_registry(root());
  ASSERT_TRUE(skills) << skills.error().message();
  ASSERT_EQ(skills->size(), 2u);
  EXPECT_EQ((*skills)[0].skill_id, "acme/tool");
  EXPECT_EQ((*skills)[0].version, "2");
  EXPECT_EQ((*skills)[0].versions.size(), 2u);
  EXPECT_EQ((*skills)[1].skill_id, "zeta/last");

  // Each fault is planted alone in the store built above and must stop the scan with exactly this
  // message. In the syntax error row the text ends after 10 characters, which gives column 10.
  struct Fault {
    std::string name;
    std::function<void()> plant;
    std::string message;
  } faults[] = {
      {"owner ending in %", [&] { fs::create_directories(root() / "bad%/x"); },
       "invalid registry version payload at registry_path: invalid percent encoding in 'bad%'"},
      {"escaped slash", [&] { fs::create_directories(root() / "acme/a%2fb"); },
       "registry path component 'a/b' is not allowed"},
      {"JSON syntax error", [&] { write_file(root() / "acme/tool/3.json", "{\"owner\": "); },
       "invalid registry JSON at " + (root() / "acme/tool/3.json").string() + ": EOF while parsing a value at line 1 column 10"},
      {"invalid payload", [&] { write_file(root() / "acme/tool/3.json", "{}"); },
       "invalid registry version payload at registry_version.owner: missing required field"},
      {"file beside owners", [&] { write_file(root() / "stray.txt", "x"); },
       "io error while reading " + (root() / "stray.txt").string() + ": Not a directory (os error 20)"},
      {"directory named like a version", [&] { fs::create_directories(root() / "acme/tool/3.json"); },
       "io error while reading " + (root() / "acme/tool/3.json").string() + ": Is a directory (os error 21)"},
      {"FIFO named like a version", [&] { ASSERT_EQ(::mkfifo((root() / "acme/tool/3.json").c_str(), 0600), 0); },
       "io error while reading " + (root() / "acme/tool/3.json").string() + ": Invalid argument (os error 22)"},
      {"version file over 16 MiB", [&] {
         // Growing an empty file to kMaxStoreFileBytes + 1, which is 16777217 bytes, puts it one
         // byte over the limit without writing that much data.
         write_file(root() / "acme/tool/3.json", "");
         fs::resize_file(root() / "acme/tool/3.json", kMaxStoreFileBytes + 1);
       }, "io error while reading " + (root() / "acme/tool/3.json").string() + ": File too large (os error 27)"},
  };
  for (const auto& f : faults) {
    // Clears what an earlier row planted so that faults cannot add up. Removing a path that does
    // not exist is no error, and fs::remove also takes the empty directory and the FIFO used as
    // 3.json.
    fs::remove_all(root() / "bad%");
    fs::remove_all(root() / "acme/a%2fb");
    fs::remove(root() / "acme/tool/3.json");
    fs::remove(root() / "stray.txt");
    f.plant();
    auto scan = scan_local_registry(root());
    ASSERT_FALSE(scan) << f.name;
    EXPECT_EQ(scan.error().message(), f.message) << f.name;
    // A bare name goes through the scan and so meets the same fault. With 'acme/tool' the resolve
    // would read that one directory and miss the stray file.
    auto resolved = resolve_registry_ref(root(), "tool", {});
    ASSERT_FALSE(resolved) << f.name;
    EXPECT_EQ(resolved.error().message(), f.message) << f.name;
  }
}

TEST_F(LocalStore, ResolvesReferencesBareNamesAndVersions) {
  auto internal = stored_version("acme", "tool-kit", "1.0.0", "2024-01-01");
  internal.catalog_visibility = "internal";
  internal.description = "Hidden helper";
  store_version(root(), internal);
  // The internal 1.0.0 stays reachable by its version in the rows below, because visibility is
  // looked at by the search and not by resolving.
  store_version(root(), stored_version("acme", "tool-kit", "2.0.0", "2024-02-01"));
  store_version(root(), stored_version("other", "runner", "1"));
  auto hint = [](const std::optional<RegistryResolution>& r) {
    return r ? r->skill_id + "@" + r->version + " | " + r->run_command : "<none>";
  };
  // The options list version first and registry URL second. The third row shows the option beating
  // the version in the reference, the fourth that 'Tool Kit' is turned into tool-kit before it is
  // compared, and the fifth that user name, password, query and trailing slash are gone from the
  // command.
  struct Case {
    std::string ref;
    RegistryResolveOptions options;
    std::string result;
  } cases[] = {
      {"acme/tool-kit", {}, "acme/tool-kit@2.0.0 | zelk skill acme/tool-kit@2.0.0"},
      {"acme/tool-kit@1.0.0", {}, "acme/tool-kit@1.0.0 | zelk skill acme/tool-kit@1.0.0"},
      {"acme/tool-kit@1.0.0", {"2.0.0", std::nullopt}, "acme/tool-kit@2.0.0 | zelk skill acme/tool-kit@2.0.0"},
      {"registry:Tool Kit@1.0.0", {}, "acme/tool-kit@1.0.0 | zelk skill acme/tool-kit@1.0.0"},
      {"runner", {std::nullopt, "https://user:pw@r.acme.test/base/?token=1"},
       "other/runner@1 | zelk skill other/runner@1 --registry https://r.acme.test/base"},
      {"acme/missing", {}, "<none>"},
      {"missing", {}, "<none>"},
      {"acme/tool-kit@9", {}, "<none>"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_registry_ref(root(), c.ref, c.options);
    ASSERT_TRUE(resolved) << c.ref << ": " << resolved.error().message();
    EXPECT_EQ(hint(*resolved), c.result) << c.ref;
  }
  auto full = resolve_registry_ref(root(), "runner", {std::nullopt, "https://r.acme.test/"}).value();
  EXPECT_EQ(full->source, "zelk-registry");
  EXPECT_EQ(full->source_label, "zelk registry");
  EXPECT_EQ(full->registry_url, "https://r.acme.test");
  EXPECT_EQ(full->install_command, "zelk add other/runner@1 --registry https://r.acme.test");

  // A second skill called tool-kit makes the bare name ambiguous. It is stored after the table
  // above because a row there needs a single match.
  store_version(root(), stored_version("zeta", "tool-kit", "1"));
  // '!!' and '..' have no slash and fail while the slug is made, before a scan; the last two rows
  // fail when the id is split.
  struct Refusal {
    std::string ref, message;
  } refusals[] = {
      {"Tool Kit", "Registry ref 'Tool Kit' is ambiguous. Use '<owner>/<name>' instead."},
      {"!!", "registry slugs cannot be empty"},
      {"..", "registry path component '..' is not allowed"},
      {"a/b/c", "invalid registry skill id 'a/b/c'. Expected '<owner>/<name>'."},
      {"acme/..", "registry path component '..' is not allowed"},
  };
  for (const auto& r : refusals) {
    auto resolved = resolve_registry_ref(root(), r.ref, {});
    ASSERT_FALSE(resolved) << r.ref;
    EXPECT_EQ(resolved.error().message(), r.message) << r.ref;
  }
  EXPECT_EQ(resolve_registry_ref(dir_.path() / "absent", "acme/tool-kit", {}).value(), std::nullopt);
}

TEST_F(LocalStore, SearchFilterAndRunHints) {
  auto hidden = stored_version("acme", "secret", "1");
  hidden.catalog_visibility = "internal";
  store_version(root(), hidden);
  auto described = stored_version("acme", "tool", "1");
  described.description = "Converts PDF Files";
  described.runner_names = {"main"};
  described.tags = {"Docs"};
  store_version(root(), described);
  store_version(root(), stored_version("beta", "other", "1"));
  auto skills = scan_local_registry(root()).value();
  auto ids = [&](std::string_view query) {
    std::vector<std::string> out;
    for (const auto& v : search_local_registry_entries(skills, query)) out.push_back(v.skill_id);
    return out;
  };
  EXPECT_EQ(ids(""), (std::vector<std::string>{"acme/tool", "beta/other"}));
  EXPECT_EQ(ids("pdf files"), std::vector<std::string>{"acme/tool"});
  EXPECT_EQ(ids("PDF"), std::vector<std::string>{});
  EXPECT_EQ(ids("docs"), std::vector<std::string>{"acme/tool"});
  EXPECT_EQ(ids("main"), std::vector<std::string>{"acme/tool"});
  EXPECT_EQ(ids("cli-tool"), (std::vector<std::string>{"acme/tool", "beta/other"}));
  EXPECT_EQ(ids("secret"), std::vector<std::string>{});

  auto v = stored_version("Team Blue", "to@l", "1.0 rc");
  RegistryRunHints hints = registry_run_hints(v, std::nullopt);
  EXPECT_EQ(hints.link, "zelk://skill/Team%20Blue%2Fto%40l@1.0%20rc");
  EXPECT_EQ(hints.install_command, "zelk add Team Blue/to@l@1.0 rc");
  EXPECT_EQ(hints.run_command, "zelk skill Team Blue/to@l@1.0 rc");
  EXPECT_FALSE(hints.registry_url);
  // A local path is accepted as a registry too and loses its trailing slash like a URL.
  EXPECT_EQ(registry_run_hints(v, "/srv/registry/").run_command, "zelk skill Team Blue/to@l@1.0 rc --registry /srv/registry");
}

// A link inside the store, where an owner's or a skill's directory or a
// version file is, is refused naming it by every reader; what it leads to
// (a store of someone else's) is never read, so none of its versions is
// listed or resolved.
TEST_F(LocalStore, ALinkInsideTheStoreIsRefusedByNameAndNeverReadThrough) {
  // Lies beside the store and holds a valid acme/tool 9.9.9, so following a link would resolve it
  // and the test would see that.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  store_version(elsewhere, stored_version("acme", "tool", "9.9.9"));
  struct Case {
    const char* name;
    fs::path link;    // below the store
    fs::path target;  // what it leads to
  };
  const Case cases[] = {
      {"an owner's directory", "acme", elsewhere / "acme"},
      {"a skill's directory", "acme/tool", elsewhere / "acme/tool"},
      {"a version file", "acme/tool/9.9.9.json", elsewhere / "acme/tool/9.9.9.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and does not enter its target, so the files under elsewhere
    // survive from one case to the next.
    fs::remove_all(root());
    // With a good skill in place, a scan that merely skipped the link would report one skill
    // instead of the refusal.
    store_version(root(), stored_version("beta", "other", "1"));
    fs::create_directories((root() / c.link).parent_path());
    fs::create_symlink(c.target, root() / c.link);
    const std::string refused = "io error while reading " + (root() / c.link).string() + ": " +
                                (root() / c.link).string() +
                                " is a symbolic link, which store writes and zelk verify never follow";
    auto scan = scan_local_registry(root());
    EXPECT_EQ(scan ? "scanned " + std::to_string(scan->size()) : message_of(scan.error()), refused);
    // A full id needs no scan, so this checks the refusal on the direct path to the skill as well.
    auto resolved = resolve_registry_ref(root(), "acme/tool@9.9.9", {});
    EXPECT_EQ(resolved ? std::string(*resolved ? "resolved" : "not found") : message_of(resolved.error()), refused);
  }
}

}  // namespace
}  // namespace zelk::registry
