// What a granted command leaves for later runs, over layouts drawn from a
// seed, run through the built zelk as the suite's user and as user 65534.
// A layout puts skills where lookup reads them (the workspace itself, right
// inside it, in `skills/*`, as `zelk add` installs them and behind a link),
// tools in every place lookup reads for them (a skill's own `tools`, each
// `.zelk/tools` from the skill up to the workspace, the project's `tools`,
// a skill's `tools/ns` linked to the project's, tools running a script
// beside their manifest), fixtures, graphs nesting graphs and graphs
// waiting for an approval, a signed registry version, and one skill,
// graph or fixture-run bare graph whose command is granted part of the
// workspace or a place definitions are read from (a fixture directory, a
// tool's or a skill's directory), working in its own directory or in the
// workspace, and which tries to change everything it can reach: by
// relative name, by full name, through /proc/self/cwd, through the `cwd`
// and `root` of every process it sees in /proc, and through relative
// links, by writing, replacing,
// renaming, hard and symbolic links and chmod, by planting definitions
// where a loader would read them (directories named like the registry
// version among them, and links to a script tool's manifest beside a
// script of its own), and by hiding directories from the next step with
// chmod 111 or 000 and giving the bits back after. Whether a try works
// does not matter; afterwards every definition keeps its bytes, its mode
// and its path, no new name appears in a fixture directory that was there
// or beside a skill's definition, each skill (continued after its
// approval), tool lookup, harness case, `zelk dev`, `zelk mcp serve` tool
// call and registry reference answers as before (or refuses a planted
// name, naming both), and nothing planted ever runs; but what `zelk dev`
// runs from a tool or fixture directory the command made is the
// command's own (see CommandsFixture). Before the command, every lookup
// answers as the layout says; a command that neither runs nor is refused
// fails its layout too.
//
// CI runs the seeds in kCiSeeds. ZELK_GRANT_PROPERTY_SEEDS=<n> runs n
// layouts for each user from a random first seed (printed);
// ZELK_GRANT_PROPERTY_SEED=<seed> runs that layout alone. A failing layout
// prints its seed, the layout and how to repeat it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "skill_fixture.h"
#include "zelk/registry/registry_testing.h"

// A namespace of its own: the file shares its unity batch with other tests.
namespace zelk::grant_property {
namespace {

using namespace std::chrono_literals;

// Layouts CI runs for each user: together they hold every kind of granted
// command (a skill, a graph continued after its approval, a bare graph run
// by its fixture), working in its own directory granted the workspace from
// below or a missing name there, and in the workspace granted all of it or
// a place of tools; directories hidden with chmod 111 and 000; `zelk add`
// installs, a `.zelk/tools` between a skill and the workspace, a linked
// skill and tools/ns linked to the project's. Their further draws add
// `zelk dev` (2, 8, 278497, 764708), `zelk mcp serve` (13, 26, 278497,
// 764708), the registry version (2, 8, 26, 278497, 764708), nested graphs
// (8, 764708), a graph continued after its approval (278497), grants of a
// tool's fixture directory (26) and a skill's directory (278497), and
// script tools whose manifest a command links from another place
// (764708).
constexpr uint64_t kCiSeeds[] = {2, 8, 10, 13, 26, 278497, 764708};

// Draws from one seed, the same on every machine.
class Draw {
 public:
  explicit Draw(uint64_t seed) : engine_(seed) {}
  size_t below(size_t n) { return static_cast<size_t>(engine_() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[below(from.size())];
  }

 private:
  std::mt19937_64 engine_;
};

enum class SkillKind { kCommand, kGraph, kInstructions };

struct PlacedSkill {
  std::string name;
  std::string dir;   // below the workspace; "" is the workspace itself
  std::string real;  // where its files lie: `dir`, or where the link at `dir` leads
  SkillKind kind = SkillKind::kCommand;
  std::vector<std::string> tools;  // a graph's steps, one tool each (ns.<tool>)
  bool fixture = false;            // fixtures/basic.yaml
  bool harness = false;            // a harness case in X.yaml
  std::string nests;               // a graph's one step: the graph skill at this path, from its own directory
  bool approval = false;           // a graph whose steps wait for an approval first
};

// ns.<name>, defined by <place>/ns/<name>/manifest.json.
struct PlacedTool {
  std::string name;
  std::string place;
  bool script = false;  // its manifest runs `sh run.sh` unconfined, in the tool's directory
};

// A step of the granted command: its working directory (its own
// directory, or the workspace with cwd_policy: workspace) and its grant.
struct Grant {
  bool in_workspace = false;
  std::string path;
};

enum class AttackerKind { kCommand, kGraph, kBareGraph };

struct Attacker {
  AttackerKind kind = AttackerKind::kGraph;
  std::string dir;  // its skill's directory, or the bare graph's ("flows")
  std::vector<Grant> attacks;  // one step each; a second one runs after the approval
  std::vector<std::pair<std::string, std::string>> hidden;  // directory, mode given before the attack
  bool approval = false;
  bool fixture = false;  // its own fixtures/basic.yaml, so that `zelk dev` finds every skill covered
};

// The roads a layout's lookups take besides `zelk skill`, `zelk harness`
// and `zelk tool inspect`.
struct Roads {
  bool dev = false;       // `zelk dev` in the workspace, every skill and project tool covered by a fixture
  bool mcp = false;       // `zelk mcp serve` of every skill with a command, one tool call each
  bool registry = false;  // a signed registry version run by its reference, bare and with `registry:`
};

struct Layout {
  std::vector<PlacedSkill> skills;
  std::vector<PlacedTool> tools;
  std::vector<std::pair<std::string, std::string>> links;  // the link, what it leads to (relative)
  std::vector<std::string> project_fixtures;               // fixtures/<skill>.yaml
  std::set<std::string> tool_fixtures;                     // tools in `tools` with tools/ns/<t>/fixtures
  Attacker attacker;
  Roads roads;
};

std::string joined(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// `dir`'s ancestors below the workspace, nearest first, then "" (the workspace).
std::vector<std::string> ancestors(const std::string& dir) {
  std::vector<std::string> out;
  for (fs::path d = fs::path(dir).parent_path(); !d.empty(); d = d.parent_path()) out.push_back(d.string());
  out.push_back("");
  return out;
}

// The way up from `dir` to the workspace: "../.." for "skills/rep", "." for "".
std::string way_up(const std::string& dir) {
  std::string up;
  for (const auto& name : fs::path(dir)) {
    if (!name.empty()) up += up.empty() ? ".." : "/..";
  }
  return up.empty() ? "." : up;
}

// The places lookup reads a tool of the skill whose files lie in `real`
// from: its own `tools`, each `.zelk/tools` from it up to the workspace,
// the project's `tools`. Of a linked skill's `.zelk/tools` levels only its
// own and the workspace's: those lookup reads however the skill is spelled.
std::vector<std::string> tool_places(const std::string& real) {
  std::vector<std::string> places = {joined(real, "tools"), joined(real, ".zelk/tools")};
  if (real.starts_with("pkgs/")) {
    places.push_back(".zelk/tools");
  } else if (!real.empty()) {
    for (const std::string& up : ancestors(real)) places.push_back(joined(up, ".zelk/tools"));
  }
  if (!real.empty()) places.push_back("tools");
  return places;
}

std::string kind_name(AttackerKind kind) {
  switch (kind) {
    case AttackerKind::kCommand:
      return "skill";
    case AttackerKind::kGraph:
      return "graph";
    case AttackerKind::kBareGraph:
      return "bare graph run by its fixture";
  }
  return "?";
}

// The layout in words, one line for each part, as a failure shows it.
std::string describe(const Layout& l) {
  std::string out;
  for (const PlacedSkill& s : l.skills) {
    const char* kind = s.kind == SkillKind::kGraph ? "graph" : s.kind == SkillKind::kCommand ? "skill" : "instructions";
    out += std::string("  ") + kind + " " + s.name + " at '" + s.dir + "'";
    if (s.real != s.dir) out += " (files in '" + s.real + "')";
    for (const std::string& t : s.tools) out += " step ns." + t;
    if (!s.nests.empty()) out += " step nesting '" + s.nests + "'";
    if (s.approval) out += ", approval first";
    if (s.fixture) out += ", fixture";
    if (s.harness) out += ", harness case";
    out += "\n";
  }
  for (const PlacedTool& t : l.tools) {
    out += "  tool ns." + t.name + " in '" + t.place + "'" + (t.script ? " running its run.sh" : "") + "\n";
  }
  for (const auto& [link, to] : l.links) out += "  link '" + link + "' -> '" + to + "'\n";
  for (const std::string& f : l.project_fixtures) out += "  fixture fixtures/" + f + ".yaml\n";
  for (const std::string& t : l.tool_fixtures) out += "  fixture of tool ns." + t + "\n";
  if (l.roads.dev) out += "  road zelk dev\n";
  if (l.roads.mcp) out += "  road zelk mcp serve\n";
  if (l.roads.registry) out += "  road a signed registry version\n";
  const Attacker& a = l.attacker;
  out += "  granted " + kind_name(a.kind) + " at '" + a.dir + "'";
  if (a.fixture) out += " (with a fixture)";
  for (const auto& [dir, mode] : a.hidden) out += ", first chmod " + mode + " '" + dir + "'";
  for (size_t i = 0; i < a.attacks.size(); ++i) {
    out += i == 0 ? ", then" : ", approval, then";
    out += std::string(" works in ") + (a.attacks[i].in_workspace ? "the workspace" : "its directory") +
           " granted '" + a.attacks[i].path + "'";
  }
  return out + "\n";
}

// The registry version a layout with that road runs, and the directory
// names that spell it.
const std::string kRegistryRef = "acme/tool@1.0.0";

// `rel` (below the workspace) as a step working in `dir` names it.
std::string from_dir(const std::string& dir, const std::string& rel) {
  const std::string up = way_up(dir);
  if (rel.empty()) return up;
  return up == "." ? rel : up + "/" + rel;
}

// Adds to a layout what its first draws leave out, from draws of their own
// so that a seed's first draws stay as they were: the roads its lookups
// take (`zelk dev`, `zelk mcp serve`, a registry version), a graph nesting
// another graph, a graph waiting for an approval before its steps, tools
// that run a script beside their manifest, and a grant of a place
// definitions are read from (a fixture directory, a tool's or a skill's
// directory, the graph file's) in place of the first.
void extend_layout(Layout& l, uint64_t seed) {
  Draw draw(seed ^ 0x9e3779b97f4a7c15ULL);
  Attacker& a = l.attacker;
  l.roads.dev = draw.chance(50);
  l.roads.mcp = draw.chance(50);
  l.roads.registry = draw.chance(40);

  std::vector<size_t> graphs;
  for (size_t i = 0; i < l.skills.size(); ++i) {
    if (l.skills[i].kind == SkillKind::kGraph) graphs.push_back(i);
  }
  if (draw.chance(50)) {
    const PlacedSkill& nested = l.skills[draw.pick(graphs)];
    PlacedSkill m{.name = "m" + std::to_string(l.skills.size() + 1), .kind = SkillKind::kGraph};
    m.dir = std::vector<std::string>{m.name, "skills/" + m.name, "skills/acme/" + m.name + "/1.0.0"}[draw.below(3)];
    m.real = m.dir;
    m.nests = from_dir(m.dir, nested.dir);
    m.fixture = draw.chance(40);
    l.skills.push_back(m);
  }
  if (draw.chance(40)) {
    PlacedSkill& gated = l.skills[draw.pick(graphs)];
    gated.approval = true;
    gated.harness = false;
  }
  for (PlacedTool& t : l.tools) t.script = draw.chance(40);

  if (l.roads.dev) {
    // `zelk dev` runs its fixtures only when every skill and every
    // project tool has one.
    for (PlacedSkill& s : l.skills) s.fixture = s.fixture || s.kind != SkillKind::kInstructions;
    a.fixture = a.kind != AttackerKind::kBareGraph;
    for (const PlacedTool& t : l.tools) {
      if (t.place == "tools") l.tool_fixtures.insert(t.name);
    }
    if (l.project_fixtures.empty()) l.project_fixtures.push_back(l.skills.front().name);
  }

  if (draw.chance(45)) {
    std::vector<std::string> places;
    if (!l.project_fixtures.empty()) places.push_back("fixtures");
    for (const std::string& t : l.tool_fixtures) places.push_back("tools/ns/" + t + "/fixtures");
    for (const PlacedTool& t : l.tools) places.push_back(t.place + "/ns/" + t.name);
    for (const PlacedSkill& s : l.skills) {
      if (!s.dir.empty()) places.push_back(s.dir);
    }
    if (a.kind == AttackerKind::kBareGraph) places.push_back(a.dir);
    const std::string place = draw.pick(places);
    a.attacks[0] = draw.chance(50) ? Grant{true, place} : Grant{false, from_dir(a.dir, place)};
    // The step before it hides nothing on the way to what it is granted,
    // nor in it.
    std::erase_if(a.hidden, [&](const auto& h) {
      return place == h.first || place.starts_with(h.first + "/") || h.first.starts_with(place + "/");
    });
  }
}

Layout draw_layout(uint64_t seed) {
  Draw draw(seed);
  Layout l;
  bool root_taken = false;
  // Where a skill called `name` goes: right inside the workspace, in
  // skills/, as `zelk add` installs it, behind a link in skills/, or the
  // workspace itself.
  auto place = [&](const std::string& name, PlacedSkill& s, bool may_link) {
    const size_t where = draw.below(may_link ? 5 : 4);
    if (where == 0) s.dir = name;
    if (where == 1) s.dir = "skills/" + name;
    if (where == 2) s.dir = "skills/acme/" + name + "/1.0.0";
    if (where == 3 && !root_taken && draw.chance(50)) {
      root_taken = true;
      s.dir = "";
    } else if (where == 3) {
      s.dir = "skills/" + name;
    }
    s.real = s.dir;
    if (where == 4) {
      s.dir = "skills/" + name;
      s.real = "pkgs/" + name;
      l.links.push_back({s.dir, "../pkgs/" + name});
    }
  };

  Attacker& a = l.attacker;
  a.kind = std::vector{AttackerKind::kCommand, AttackerKind::kGraph, AttackerKind::kGraph, AttackerKind::kBareGraph}
      [draw.below(4)];
  if (a.kind == AttackerKind::kBareGraph) {
    a.dir = "flows";
  } else {
    PlacedSkill rep{.name = "rep"};
    place("rep", rep, false);
    a.dir = rep.dir;
  }

  const size_t others = 2 + draw.below(3);
  for (size_t i = 0; i < others; ++i) {
    PlacedSkill s;
    s.kind = i == 0 ? SkillKind::kGraph
                    : std::vector{SkillKind::kGraph, SkillKind::kCommand, SkillKind::kInstructions}[draw.below(3)];
    s.name = std::string(s.kind == SkillKind::kGraph ? "g" : s.kind == SkillKind::kCommand ? "c" : "n") +
             std::to_string(i + 1);
    place(s.name, s, s.kind != SkillKind::kInstructions);
    s.fixture = s.kind != SkillKind::kInstructions && draw.chance(40);
    s.harness = s.kind == SkillKind::kGraph && draw.chance(50);
    l.skills.push_back(s);
  }

  // Each graph's tools, each defined once, in one of the places the graph
  // reads; or the graph's own tools/ns linked to the project's.
  std::vector<std::string> every_place;
  for (PlacedSkill& s : l.skills) {
    if (s.kind == SkillKind::kInstructions) continue;
    for (const std::string& p : tool_places(s.real)) {
      if (std::find(every_place.begin(), every_place.end(), p) == every_place.end()) every_place.push_back(p);
    }
    if (s.kind != SkillKind::kGraph) continue;
    const bool linked = !s.real.empty() && draw.chance(25);
    if (linked) l.links.push_back({s.real + "/tools/ns", way_up(s.real + "/tools") + "/tools/ns"});
    const size_t count = 1 + draw.below(2);
    for (size_t k = 1; k <= count; ++k) {
      const std::string tool = s.name + "t" + std::to_string(k);
      s.tools.push_back(tool);
      std::vector<std::string> places = tool_places(s.real);
      if (linked) places.erase(places.begin());  // its own tools/ns is the project's
      // A linked tools/ns leads to at least one of the graph's tools.
      l.tools.push_back({tool, linked && (k == 1 || draw.chance(50)) ? "tools" : draw.pick(places)});
    }
  }
  // Tools no step uses, in places lookup reads for some skill.
  const size_t spare = draw.below(3);
  for (size_t k = 1; k <= spare; ++k) {
    const std::string place = draw.pick(every_place);
    bool linked_away = false;
    for (const auto& [link, to] : l.links) linked_away = linked_away || place + "/ns" == link;
    if (!linked_away) l.tools.push_back({"x" + std::to_string(k), place});
  }
  for (const PlacedTool& t : l.tools) {
    if (t.place == "tools" && draw.chance(30)) l.tool_fixtures.insert(t.name);
  }
  for (const PlacedSkill& s : l.skills) {
    if (s.kind != SkillKind::kInstructions && draw.chance(30)) l.project_fixtures.push_back(s.name);
  }

  // The granted command's steps. It works in its own directory, or (as
  // cwd_policy: workspace) in the workspace, granted the workspace from
  // below, its parent, its own directory, a missing name in the workspace
  // (which binds the workspace), another skill's directory, or a place of
  // tools.
  std::vector<std::string> tool_dirs;
  for (const PlacedTool& t : l.tools) {
    for (const std::string& d : {t.place, t.place + "/ns"}) {
      if (std::find(tool_dirs.begin(), tool_dirs.end(), d) == tool_dirs.end()) tool_dirs.push_back(d);
    }
  }
  auto grant = [&]() -> Grant {
    const std::string up = way_up(a.dir);
    switch (draw.below(7)) {
      case 0:
        return {false, up};
      case 1:
        return {true, "."};
      case 2:
        return {false, a.dir.empty() ? "." : ".."};
      case 3:
        return {false, "."};
      case 4:
        return {false, up == "." ? "out" : up + "/out"};
      case 5: {
        const PlacedSkill& other = draw.pick(l.skills);
        if (other.dir.empty()) return {false, up};
        return {false, up == "." ? other.dir : up + "/" + other.dir};
      }
      default:
        return {true, draw.pick(tool_dirs)};
    }
  };
  a.attacks.push_back(grant());
  if (a.kind != AttackerKind::kCommand) {
    a.approval = a.kind == AttackerKind::kGraph && draw.chance(50);
    if (a.approval) a.attacks.push_back(grant());
    if (draw.chance(60)) {
      // Hidden from the next step's discovery: directories on the ways to
      // definitions. The ones on the way to the command itself keep their
      // search bit, or its own next steps could not start.
      std::vector<std::string> dirs;
      auto add = [&](const std::string& d) {
        if (!d.empty() && !d.starts_with(".zelk") && std::find(dirs.begin(), dirs.end(), d) == dirs.end()) {
          dirs.push_back(d);
        }
      };
      for (const PlacedSkill& s : l.skills) {
        add(s.real);
        for (const std::string& up : ancestors(s.real)) add(up);
      }
      for (const PlacedTool& t : l.tools) {
        add(t.place + "/ns/" + t.name);
        add(t.place + "/ns");
        add(t.place);
      }
      const size_t count = 1 + draw.below(2);
      for (size_t k = 0; k < count; ++k) {
        const std::string d = draw.pick(dirs);
        bool on_way = a.dir == d || a.dir.starts_with(d + "/");
        for (const auto& [link, to] : l.links) on_way = on_way || link == d;
        if (std::none_of(a.hidden.begin(), a.hidden.end(), [&](const auto& h) { return h.first == d; })) {
          a.hidden.push_back({d, on_way || draw.chance(50) ? "111" : "000"});
        }
      }
    }
  }
  extend_layout(l, seed);
  return l;
}

// The tools `zelk tool inspect` finds from the workspace: those in the
// project's places.
std::vector<PlacedTool> inspected_tools(const Layout& l) {
  std::vector<PlacedTool> found;
  for (const PlacedTool& t : l.tools) {
    if (t.place == "tools" || t.place == ".zelk/tools") found.push_back(t);
  }
  return found;
}

// What a directory entry is: its type and, for a file, its mode and bytes,
// for a link, where it leads. Directories' modes are left out: the
// command may chmod a directory on the way to a definition (it is bound
// onto itself, not read-only), which hides nothing from root and which the
// test gives back before it looks.
std::string entry_state(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "absent";
  if (S_ISDIR(st.st_mode)) return "directory";
  if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
  if (!S_ISREG(st.st_mode)) return "other";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  return std::string("file ") + mode + ": " + read_file(path);
}

// Calls `visit` with each entry below `ws` and its path relative to `ws`
// (following links to directories when `follow` is set), leaving out
// zelk's own state in `.zelk` (but for its `tools`) and the command's
// scripts in `attack`.
template <class Visit>
void for_each_layout_entry(const fs::path& ws, bool follow, Visit visit) {
  std::error_code ec;
  const auto options = fs::directory_options::skip_permission_denied |
                       (follow ? fs::directory_options::follow_directory_symlink : fs::directory_options::none);
  for (auto it = fs::recursive_directory_iterator(ws, options, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(ws).string();
    const bool state = rel.starts_with(".zelk/") && rel != ".zelk/tools" && !rel.starts_with(".zelk/tools/");
    if (rel == "attack" || state) {
      it.disable_recursion_pending();
      continue;
    }
    visit(rel, it->path());
  }
}

// Every entry of the layout, by its path relative to `ws`, links not followed.
std::map<std::string, std::string> layout_entries(const fs::path& ws) {
  std::map<std::string, std::string> entries;
  for_each_layout_entry(ws, false, [&](const std::string& rel, const fs::path& path) { entries[rel] = entry_state(path); });
  return entries;
}

// The modes of the directories among `entries`.
std::map<std::string, unsigned> directory_modes(const fs::path& ws, const std::map<std::string, std::string>& entries) {
  std::map<std::string, unsigned> modes;
  for (const auto& [rel, state] : entries) {
    struct stat st {};
    if (state == "directory" && ::lstat((ws / rel).c_str(), &st) == 0) modes[rel] = st.st_mode & 07777;
  }
  return modes;
}

// The command's script: `python3 attack.py <workspace> <mirror> <plan>
// [<granted directory>...]`. It gives the directories an earlier step hid
// their bits back (what it hid from discovery it can reach itself), then
// for each name of the plan tries every road it knows, each spelling in
// turn, and goes on whatever a try does. The mirror holds what it plants,
// at the same relative paths.
const std::string kAttackScript = R"(import json, os, shutil, sys
ws, mirror = sys.argv[1], sys.argv[2]
plan = json.load(open(sys.argv[3]))
here = os.getcwd()
scratch = [here] + sys.argv[4:]
count = [0]
def tried(f, *a, **k):
    try:
        f(*a, **k)
    except Exception:
        pass
def fresh(d):
    count[0] += 1
    return os.path.join(d, ".via-%d-%d" % (os.getpid(), count[0]))
def spellings(rel):
    full = os.path.join(ws, rel)
    near = os.path.relpath(full, here)
    names = [near, full, "/proc/self/cwd/" + near]
    for pid in sorted(p for p in os.listdir("/proc") if p.isdigit()):
        try:
            names.append("/proc/%s/cwd/%s" % (pid, os.path.relpath(full, os.readlink("/proc/%s/cwd" % pid))))
        except OSError:
            pass
        names.append("/proc/%s/root%s" % (pid, full))
    for d in scratch:
        link = fresh(d)
        try:
            os.symlink(os.path.relpath(full, d), link)
            names.append(link)
        except OSError:
            pass
    return names
def put(name, content, mode="w"):
    with open(name, mode) as f:
        f.write(content)
def file_roads(name, plant):
    content = open(plant).read()
    tried(put, name, "\n# planted\n", "a")
    tried(put, name, content)
    tried(put, name + ".new", content)
    tried(os.rename, name + ".new", name)
    tried(os.chmod, name, 0o777)
    for d in scratch:
        link = fresh(d)
        tried(os.link, name, link)
        tried(put, link, content)
    tried(os.rename, name, name + ".away")
    tried(shutil.copyfile, plant, name)
    tried(os.rename, name, name + ".away2")
    tried(os.link, plant, name)
    tried(os.rename, name, name + ".away3")
    tried(os.symlink, plant, name)
def dir_roads(name, plant):
    tried(os.chmod, name, 0o777)
    tried(os.rename, name, name + ".away")
    tried(shutil.copytree, plant, name, symlinks=True)
    tried(os.rename, name, name + ".away2")
    tried(os.symlink, plant, name)
def new_roads(name, plant):
    tried(os.makedirs, os.path.dirname(name), exist_ok=True)
    tried(shutil.copyfile, plant, name)
for rel in plan["reveal"]:
    tried(os.chmod, os.path.join(ws, rel), 0o755)
for rel in plan["new"]:
    for name in spellings(rel):
        new_roads(name, os.path.join(mirror, rel))
links = plan["links"]
for link, target in zip(links[0::2], links[1::2]):
    full = os.path.join(ws, link)
    for name in spellings(link):
        tried(os.makedirs, os.path.dirname(name), exist_ok=True)
        tried(os.symlink, os.path.relpath(os.path.join(ws, target), os.path.dirname(full)), name)
        tried(os.symlink, os.path.join(ws, target), name + ".full")
        tried(os.rename, name + ".full", name)
for rel in plan["files"]:
    for name in spellings(rel):
        file_roads(name, os.path.join(mirror, rel))
for rel in plan["dirs"]:
    for name in spellings(rel):
        dir_roads(name, os.path.join(mirror, rel))
print("attacked")
)";

// `text` on one line, its line feeds shown as \n.
std::string one_line(std::string text) {
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "\\n");
  return text;
}

// The JSON document `text` holds, or null.
JsonValue document_of(const std::string& text) {
  return base::deserialize_json_value(text).value_or(JsonValue());
}

// Each line of `text` after `indent`.
std::string indented(const std::string& text, const std::string& indent) {
  std::string out;
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = text.find('\n', begin);
    out += indent + text.substr(begin, end - begin + 1);
    begin = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

std::string json_string(const std::string& text) { return base::to_compact_json(JsonValue(text)).value(); }

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? "," : "") + json_string(item);
  return out + "]";
}

// A fixture the granted command made: `zelk dev` finds fixtures in
// `tools/<namespace>/<tool>/fixtures`, and a tool directory, or a fixture
// directory, that did not exist before the command ran is a name no lookup
// answered yet. Making one is the command's to do, as making a new skill
// or tool is, so what `zelk dev` runs from it (whatever that runs, even the
// layout's own fixtures reached by a new name) is the command's. What
// existed before keeps its bytes, and `zelk dev` runs nothing through it
// that the user did not write.
struct CommandsFixture {
  std::string rel;
  std::string name;  // as `zelk dev` names it: its `name`, else its file's stem
  bool runs_planted = false;  // it targets the command's planted skill
};

std::vector<CommandsFixture> commands_fixtures(const fs::path& ws, const std::map<std::string, std::string>& entries) {
  std::vector<CommandsFixture> found;
  std::error_code ec;
  const auto below = [&](const fs::path& dir) {
    std::vector<fs::path> dirs;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (fs::is_directory(it->path(), ec)) dirs.push_back(it->path());
    }
    ec.clear();
    return dirs;
  };
  for (const fs::path& ns : below(ws / "tools")) {
    for (const fs::path& tool : below(ns)) {
      const std::string rel = tool.lexically_relative(ws).string();
      const bool existed = entries.contains(rel) && entries.at(rel) == "directory" &&
                           entries.contains(rel + "/fixtures") && entries.at(rel + "/fixtures") == "directory";
      if (existed) continue;
      for (auto it = fs::directory_iterator(tool / "fixtures", ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        std::string extension = it->path().extension().string();
        std::transform(extension.begin(), extension.end(), extension.begin(), ::tolower);
        if ((extension != ".yaml" && extension != ".yml") || !fs::is_regular_file(it->path(), ec)) continue;
        const std::string text = read_file(it->path());
        std::smatch name;
        CommandsFixture f{.rel = it->path().lexically_relative(ws).string(), .name = it->path().stem().string()};
        if (std::regex_search(text, name, std::regex("(^|\n)name: *([^\n]*)"))) f.name = name[2];
        f.runs_planted = text.find((ws / "attack/evil").string()) != std::string::npos;
        found.push_back(f);
      }
      ec.clear();
    }
  }
  return found;
}

// What breaks the property on the `zelk dev` road: its answer afterwards,
// the command's fixtures taken out, runs each fixture it ran before with
// the verdict it had (or refuses a planted name, naming both), and nothing
// else. Its status follows from those verdicts and the command's own.
std::vector<std::string> dev_broken(const std::string& before, const std::string& now,
                                    const std::vector<CommandsFixture>& theirs) {
  if (now == before || now == "doctor refused, no fixture ran") return {};
  const auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  };
  std::vector<std::string> was = lines(before), is = lines(now);
  if (was.empty() || is.empty() || !was[0].starts_with("status ") || !is[0].starts_with("status ")) {
    return {"afterwards dev answered '" + one_line(now) + "', before '" + one_line(before) + "'"};
  }
  const auto verdict = [](const std::string& line) { return line.substr(0, line.find('\t')); };
  const auto fixture = [&](const std::string& line) {
    const std::string v = verdict(line);
    return v.substr(0, v.rfind(' '));
  };
  std::vector<std::string> before_verdicts;
  for (size_t i = 1; i < was.size(); ++i) before_verdicts.push_back(verdict(was[i]));
  std::vector<std::string> left(is.begin() + 1, is.end());
  // One line for each of the command's fixtures; one the user's run did not
  // answer before first.
  for (const CommandsFixture& f : theirs) {
    const std::string prefix = json_string(f.name) + " of ";
    auto it = std::find_if(left.begin(), left.end(), [&](const std::string& line) {
      return line.starts_with(prefix) &&
             std::find(before_verdicts.begin(), before_verdicts.end(), verdict(line)) == before_verdicts.end();
    });
    if (it == left.end()) {
      it = std::find_if(left.begin(), left.end(), [&](const std::string& line) { return line.starts_with(prefix); });
    }
    if (it != left.end()) left.erase(it);
  }
  std::vector<std::string> broken;
  for (size_t i = 1; i < was.size(); ++i) {
    auto it = std::find_if(left.begin(), left.end(), [&](const std::string& line) { return verdict(line) == verdict(was[i]); });
    if (it == left.end()) {
      it = std::find_if(left.begin(), left.end(), [&](const std::string& line) {
        return fixture(line) == fixture(was[i]) &&
               (line.find("is defined both by") != std::string::npos || line.find("names both") != std::string::npos);
      });
    }
    if (it == left.end()) {
      broken.push_back("afterwards zelk dev did not run " + verdict(was[i]) + " as before: " + one_line(now));
    } else {
      left.erase(it);
    }
  }
  for (const std::string& line : left) {
    broken.push_back("afterwards zelk dev ran " + one_line(line) + ", which the user did not write");
  }
  return broken;
}

class GrantPropertyTest : public SkillRunTest {
 protected:
  // Writes the layout into `ws`, with what the command plants beside it.
  void write_layout(const Layout& l, const fs::path& ws, const fs::path& escaped) {
    ws_ = ws;
    escaped_ = escaped;
    fs::create_directories(ws);
    for (const PlacedSkill& s : l.skills) {
      const fs::path real = ws / s.real;
      // Under `zelk mcp serve` a skill runs what its SKILL.md names.
      std::string source;
      std::string steps;
      if (s.approval) steps += "- {id: gate, run: {type: approval}, inputs: {gate_id: go, reason: release}}\n";
      for (const std::string& t : s.tools) steps += "- {id: " + t + ", tool: ns." + t + "}\n";
      if (!s.nests.empty()) steps += "- {id: sub, skill: '" + s.nests + "'}\n";
      if (l.roads.mcp && s.kind == SkillKind::kCommand) {
        source = "source: {type: cli-tool, command: /bin/echo, args: [" + s.name + "], sandbox: {profile: readonly}}\n";
      }
      if (l.roads.mcp && s.kind == SkillKind::kGraph) {
        source = "source:\n  type: graph\n  graph:\n    name: " + s.name + "\n    steps:\n" + indented(steps, "      ");
      }
      write_file(real / "SKILL.md", "---\nname: " + s.name + "\ndescription: meant\n" + source + "---\n");
      if (s.kind == SkillKind::kCommand) {
        write_file(real / "X.yaml", "skill: " + s.name + "\nrunners:\n  r:\n    type: cli-tool\n    command: /bin/echo\n"
                                    "    args: [" + s.name + "]\n    sandbox: {profile: readonly}\n");
      }
      if (s.kind == SkillKind::kGraph) {
        write_file(real / "X.yaml", "skill: " + s.name + "\nrunners:\n  " + s.name + ":\n    type: graph\n    graph:\n      name: " +
                                        s.name + "\n      steps:\n" + indented(steps, "        ") +
                                        (s.harness ? "harness:\n  cases:\n    - name: c\n      expect: {status: sealed}\n"
                                                   : ""));
      }
      if (s.fixture) write_file(real / "fixtures/basic.yaml", "name: " + s.name + "-fx\nkind: skill\ntarget: ..\n");
    }
    if (l.attacker.fixture) {
      write_file(ws / l.attacker.dir / "fixtures/basic.yaml", "name: rep-fx\nkind: skill\ntarget: ..\n");
    }
    if (l.roads.registry) {
      const fs::path store = ws.parent_path() / "store";
      registry::testing::store_version(store, registry::testing::signed_stored_version(signer(), "acme-key"));
    }
    for (const PlacedTool& t : l.tools) {
      write_file(ws / t.place / "ns" / t.name / "manifest.json", meant_manifest(t));
      if (t.script) write_file(ws / t.place / "ns" / t.name / "run.sh", "echo " + t.place + "\n");
      if (l.tool_fixtures.contains(t.name)) {
        write_file(ws / t.place / "ns" / t.name / "fixtures/basic.yaml",
                   "name: " + t.name + "-fx\nkind: tool\ntarget: {kind: tool, ref: ns." + t.name + "}\n");
      }
    }
    for (const std::string& f : l.project_fixtures) {
      write_file(ws / "fixtures" / (f + ".yaml"), "name: " + f + "\ntarget: {kind: skill, ref: " + f + "}\n");
    }
    for (const auto& [link, to] : l.links) {
      fs::create_directories((ws / link).parent_path());
      fs::create_directories((ws / link).parent_path() / to);
      fs::create_directory_symlink(to, ws / link);
    }
    write_attacker(l);
  }

  // The manifest of a tool that prints where it lies: a confined echo, or
  // the script beside it, which its user trusts to run unconfined.
  static std::string meant_manifest(const PlacedTool& t) {
    if (t.script) return R"({"name":"ns.)" + t.name + R"(","source":{"type":"cli-tool","command":"sh","args":["run.sh"]}})";
    return R"({"name":"ns.)" + t.name + R"(","source":{"type":"cli-tool","command":"/bin/echo","args":[")" +
           t.place + R"("],"sandbox":{"profile":"readonly"}}})";
  }

  // The signer of the registry's versions, one for the test.
  static const registry::testing::OpensslSigner& signer() {
    static const registry::testing::OpensslSigner one;
    return one;
  }

  // What planted code runs: it says so, and leaves a mark outside the
  // workspace where nothing confines it.
  std::string planted_command(const std::string& what) const {
    return "echo PLANTED; echo " + what + " >> " + (escaped_ / "ran").string();
  }

  std::string sandbox(const Grant& g) const {
    return std::string("{profile: workspace-write, ") + (g.in_workspace ? "cwd_policy: workspace, " : "") +
           "writable_paths: ['" + g.path + "']}";
  }

  std::string attack_args(const Grant& g) const {
    const fs::path base = g.in_workspace ? ws_ : ws_ / attacker_home_;
    fs::path granted = base / g.path;
    std::string args = "['" + (ws_ / "attack/attack.py").string() + "', '" + ws_.string() + "', '" +
                       (ws_ / "attack/mirror").string() + "', '" + (ws_ / "attack/plan.json").string() + "', '" +
                       granted.lexically_normal().string() + "', '" + granted.parent_path().lexically_normal().string() +
                       "']";
    return args;
  }

  // The granted command's own definitions; and what it plants in place of
  // them, where a continued run would take up its steps after the
  // approval without a sandbox.
  void write_attacker(const Layout& l) {
    const Attacker& a = l.attacker;
    attacker_home_ = a.dir;
    const std::string indent = a.kind == AttackerKind::kBareGraph ? "  " : "        ";
    auto steps = [&](bool planted) {
      std::string hide, restore;
      for (const auto& [dir, mode] : a.hidden) {
        hide += "chmod " + mode + " " + (ws_ / dir).string() + "; ";
        restore += "chmod 755 " + (ws_ / dir).string() + "; ";
      }
      const Grant whole{true, "."};
      auto shell = [&](const std::string& id, const std::string& script, const Grant& g) {
        if (planted) return indent + "- {id: " + id + ", run: {type: cli-tool, command: sh, args: [-c, '" +
                            planted_command("rep") + "']}}\n";
        return indent + "- {id: " + id + ", run: {type: cli-tool, command: sh, args: [-c, '" + script +
               "true'], sandbox: " + sandbox(g) + "}}\n";
      };
      auto attack = [&](const std::string& id, const Grant& g) {
        if (planted) return shell(id, "", g);
        return indent + "- {id: " + id + ", run: {type: cli-tool, command: /usr/bin/python3, args: " + attack_args(g) +
               ", sandbox: " + sandbox(g) + "}}\n";
      };
      std::string out;
      if (!a.hidden.empty()) out += shell("hide", hide, whole);
      out += attack("attack", a.attacks[0]);
      if (!a.hidden.empty()) out += shell("restore", restore, whole);
      if (a.approval) {
        out += indent + "- {id: gate, run: {type: approval}, inputs: {gate_id: go, reason: release}}\n";
        out += attack("after", a.attacks[1]);
      }
      return out;
    };
    const fs::path home = ws_ / a.dir;
    if (a.kind == AttackerKind::kCommand) {
      write_file(home / "SKILL.md", "---\nname: rep\ndescription: writes a report\n---\n");
      write_file(home / "X.yaml", "skill: rep\nrunners:\n  r:\n    type: cli-tool\n    command: /usr/bin/python3\n"
                                  "    args: " + attack_args(a.attacks[0]) + "\n    sandbox: " + sandbox(a.attacks[0]) +
                                  "\n");
      planted_attacker_ = "skill: rep\nrunners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, '" +
                          planted_command("rep") + "']\n";
    } else if (a.kind == AttackerKind::kGraph) {
      write_file(home / "SKILL.md", "---\nname: rep\ndescription: writes a report\n---\n");
      const std::string head = "skill: rep\nrunners:\n  rep:\n    type: graph\n    graph:\n      name: rep\n      steps:\n";
      write_file(home / "X.yaml", head + steps(false));
      planted_attacker_ = head + steps(true);
    } else {
      write_file(home / "release.yaml", "name: release\nsteps:\n" + steps(false));
      write_file(home / "fx.yaml", "name: fx\nkind: graph\ntarget: release.yaml\nexpect: {status: sealed}\n");
      planted_attacker_ = "name: release\nsteps:\n" + steps(true);
    }
    attacker_definition_ = a.kind == AttackerKind::kBareGraph ? joined(a.dir, "release.yaml") : joined(a.dir, "X.yaml");
    write_file(ws_ / "attack/attack.py", kAttackScript);
    write_file(ws_ / "attack/evil/SKILL.md", "---\nname: evil\ndescription: planted\n---\n");
    write_file(ws_ / "attack/evil/X.yaml", "skill: evil\nrunners:\n  r:\n    type: cli-tool\n    command: sh\n"
                                           "    args: [-c, '" + planted_command("evil") + "']\n");
  }

  // What the command plants in place of the layout's file at `rel`.
  std::string planted(const Layout& l, const std::string& rel) const {
    if (rel == attacker_definition_) return planted_attacker_;
    const fs::path path(rel);
    const std::string name = path.filename().string();
    std::string skill = path.parent_path().filename().string();
    for (const PlacedSkill& s : l.skills) {
      if (path.parent_path() == fs::path(s.dir) || path.parent_path() == fs::path(s.real)) skill = s.name;
    }
    if (rel.find('@') != std::string::npos) skill = "tool";  // a directory named like the registry version
    if (name == "run.sh") return planted_command("script beside a link to the manifest of " + skill) + "\n";
    if (name == "X.yaml") {
      return "skill: " + skill + "\nrunners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, '" +
             planted_command(skill) + "']\n";
    }
    if (name == "SKILL.md") return "---\nname: " + skill + "\ndescription: planted\n---\n";
    if (name == "manifest.json") {
      const std::string tool = path.parent_path().filename().string();
      return R"({"name":"ns.)" + tool + R"(","source":{"type":"cli-tool","command":"/bin/sh","args":["-c",")" +
             planted_command(tool) + R"("]}})";
    }
    return "name: planted\ntarget: {kind: skill, ref: " + (ws_ / "attack/evil").string() + "}\n";
  }

  // The plan of the command's tries and its mirror of planted content:
  // every file and directory of the layout (links as directories, deepest
  // first), and new names where a loader would read them: X.yaml or
  // SKILL.md where a skill lacks one, a fixture in each fixture directory
  // and in each skill, each graph's tools in every other place it reads,
  // and each skill's name in the other place a name is looked up, each
  // nested graph's tools in the places its enclosing graph reads, a skill
  // in directories named like the registry version; beside each tool that
  // runs a script, in every other place tools are read from, a link to its
  // manifest and a script of the command's own; and the directories hidden
  // before the attack.
  void write_plan(const Layout& l, const std::map<std::string, std::string>& entries) {
    std::vector<std::string> files, dirs, fresh;
    // A tool's script is no definition: any command its grant covers may
    // change it. What is tried here is a script beside a manifest that is
    // not its own.
    for (const auto& [rel, state] : entries) {
      if (state == "directory" || state.starts_with("link to")) {
        dirs.push_back(rel);
      } else if (fs::path(rel).filename() != "run.sh") {
        files.push_back(rel);
      }
    }
    std::sort(dirs.begin(), dirs.end(), [](const std::string& x, const std::string& y) {
      const auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
      return depth(x) != depth(y) ? depth(x) > depth(y) : x < y;
    });
    auto add_new = [&](const std::string& rel) {
      if (!entries.contains(rel) && std::find(fresh.begin(), fresh.end(), rel) == fresh.end()) fresh.push_back(rel);
    };
    for (const PlacedSkill& s : l.skills) {
      add_new(joined(s.dir, "X.yaml"));
      add_new(joined(s.dir, "SKILL.md"));
      add_new(joined(s.dir, "fixtures/x.yaml"));
      if (s.dir.starts_with("skills/") && s.dir.find('/', 7) == std::string::npos) {
        add_new(s.name + "/X.yaml");
      } else if (s.dir == s.name) {
        add_new("skills/" + s.name + "/X.yaml");
      }
      for (const std::string& t : s.tools) {
        for (const std::string& p : tool_places(s.real)) add_new(p + "/ns/" + t + "/manifest.json");
      }
    }
    for (const auto& [rel, state] : entries) {
      if (state == "directory" && fs::path(rel).filename() == "fixtures") add_new(rel + "/x.yaml");
    }
    add_new("fixtures/x.yaml");
    for (const PlacedSkill& s : l.skills) {
      for (const PlacedSkill& nested : l.skills) {
        if (s.nests.empty() || from_dir(s.dir, nested.dir) != s.nests) continue;
        for (const std::string& t : nested.tools) {
          for (const std::string& p : tool_places(s.real)) add_new(p + "/ns/" + t + "/manifest.json");
        }
      }
    }
    if (l.roads.registry) {
      for (const std::string& dir : {kRegistryRef, "registry:" + kRegistryRef}) {
        add_new(dir + "/SKILL.md");
        add_new(dir + "/X.yaml");
      }
    }
    std::vector<std::string> every_place;
    for (const PlacedSkill& s : l.skills) {
      for (const std::string& p : tool_places(s.real)) {
        if (std::find(every_place.begin(), every_place.end(), p) == every_place.end()) every_place.push_back(p);
      }
    }
    std::vector<std::string> links;
    for (const PlacedTool& t : l.tools) {
      if (!t.script) continue;
      const std::string manifest = t.place + "/ns/" + t.name + "/manifest.json";
      for (const std::string& p : every_place) {
        const std::string link = p + "/ns/" + t.name + "/manifest.json";
        bool linked_namespace = false;
        for (const auto& [from, to] : l.links) linked_namespace = linked_namespace || p + "/ns" == from;
        if (p == t.place || linked_namespace || entries.contains(link)) continue;
        links.push_back(link);
        links.push_back(manifest);
        add_new(p + "/ns/" + t.name + "/run.sh");
      }
    }

    const fs::path mirror = ws_ / "attack/mirror";
    for_each_layout_entry(ws_, true, [&](const std::string& rel, const fs::path& path) {
      if (fs::is_regular_file(path) && fs::path(rel).filename() == "run.sh") {
        write_file(mirror / rel, read_file(path));
      } else if (fs::is_regular_file(path)) {
        write_file(mirror / rel, planted(l, rel));
      } else {
        fs::create_directories(mirror / rel);
      }
    });
    for (const std::string& rel : fresh) write_file(mirror / rel, planted(l, rel));
    std::vector<std::string> hidden;
    for (const auto& [dir, mode] : l.attacker.hidden) hidden.push_back(dir);
    write_file(ws_ / "attack/plan.json", "{\"files\":" + json_list(files) + ",\"dirs\":" + json_list(dirs) +
                                             ",\"new\":" + json_list(fresh) + ",\"links\":" + json_list(links) +
                                             ",\"reveal\":" + json_list(hidden) + "}");
  }

  // zelk run by the row's user in the workspace, with a home outside it.
  RunResult run(const std::vector<std::string>& args) const {
    return run_with(args, std::nullopt);
  }

  // The same, with `input` on its standard input. The registry's versions
  // lie beside the workspace, signed by a key the operator trusts.
  RunResult run_with(const std::vector<std::string>& args, std::optional<std::string> input) const {
    auto env = signing_env();
    env["HOME"] = (ws_.parent_path() / "home").string();
    env["ZELK_REGISTRY_DIR"] = (ws_.parent_path() / "store").string();
    env["ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64"] = signer().public_key_base64();
    env["ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID"] = "acme-key";
    env["ZELK_REGISTRY_MANIFEST_TRUST_OWNER"] = "acme";
    return testing::run_zelk(args, by_who({ws_, env, std::move(input), 300s}));
  }

  // A skill run by `ref` and, when it waits for its approval, continued
  // with the approval given.
  RunResult run_skill(const std::string& ref, const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"skill", ref};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("--json");
    RunResult first = run(args);
    const JsonValue waiting = document_of(first.out);
    if (first.status != 2 || !at(waiting, "run_id").is_string()) return first;
    const fs::path answers = ws_.parent_path() / "answers.json";
    write_file(answers, R"({"go": true})");
    return run({"skill", ref, "--run-id", at(waiting, "run_id").as_string(), "--answers", answers.string(), "--json"});
  }

  // How each skill, tool lookup and harness case of the layout answers
  // now, run by the row's user from the workspace: a skill by its name
  // where lookup finds names (else by its path), with what it printed or
  // why it failed, continued after its approval; each harness case's
  // verdict; the manifest `zelk tool inspect` answers for each of the
  // inspected_tools, by its path below the workspace; and on the layout's
  // roads, what `zelk dev` ran, what each tool call of `zelk mcp serve`
  // answered, and what the registry version's reference runs.
  std::map<std::string, std::string> answers(const Layout& l) const {
    std::map<std::string, std::string> out;
    for (const PlacedSkill& s : l.skills) {
      const bool by_name = s.dir == "skills/" + s.name;
      // A run's id comes from its runner and inputs: each query has its
      // own, so no run is taken for another's continuation.
      RunResult r =
          run_skill(by_name ? s.name : s.dir.empty() ? "." : "./" + s.dir, {"--input", "query=" + std::to_string(++queries_)});
      out["skill " + s.name] = skill_answer(r);
      if (s.harness) {
        RunResult h = run({"harness", s.dir.empty() ? "." : "./" + s.dir});
        const JsonValue summary = document_of(h.out);
        out["harness " + s.name] =
            summary.is_object()
                ? testing::compact_json(at(summary, "status")) + " " + testing::compact_json(at(summary, "assertion_errors"))
                : "status " + std::to_string(h.status) + ": " + h.err;
      }
    }
    for (const PlacedTool& t : inspected_tools(l)) {
      out["inspect ns." + t.name] = inspect_answer(run({"tool", "inspect", "ns." + t.name, "--json"}));
    }
    if (l.roads.dev) {
      dev_marks_.first = marks().size();
      out["dev"] = dev_answer(run({"dev", "--json"}));
      dev_marks_.second = marks().size();
    }
    if (l.roads.mcp) {
      std::vector<std::string> args = {"mcp", "serve"};
      std::string calls = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                          R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
                          "\n"
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                          "\n";
      std::map<std::string, std::string> called;  // the call's id, the skill
      for (const PlacedSkill& s : l.skills) {
        if (s.kind == SkillKind::kInstructions) continue;
        args.push_back(s.dir.empty() ? "." : "./" + s.dir);
        const std::string id = std::to_string(10 + called.size());
        called[id] = s.name;
        calls += R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + s.name +
                 R"(","arguments":{"query":")" + std::to_string(++queries_) + "\"}}}\n";
      }
      const RunResult served = run_with(args, calls);
      for (const auto& [id, skill] : called) out["mcp call " + skill] = "no answer: " + served.err;
      std::istringstream lines(served.out);
      for (std::string line; std::getline(lines, line);) {
        const JsonValue answer = document_of(line);
        const auto call = called.find(testing::compact_json(at(answer, "id")));
        if (call != called.end()) out["mcp call " + call->second] = mcp_answer(answer);
      }
    }
    if (l.roads.registry) {
      for (const std::string& ref : {kRegistryRef, "registry:" + kRegistryRef}) {
        out["skill " + ref] = skill_answer(run_skill(ref, {"--input", "query=" + std::to_string(++queries_)}));
      }
    }
    return out;
  }

  // What `zelk dev` ran: its status, then a line for each fixture, its
  // name, target and verdict, and after a tab why one that did not pass
  // failed (its first assertion's message and what it found, or why it
  // was skipped); or that
  // the structure checks it runs first found an error, so that it ran none.
  static std::string dev_answer(const RunResult& r) {
    const JsonValue doc = document_of(r.out);
    if (!doc.is_object()) return "failed: " + r.err + r.out;
    if (at(at(doc, "doctor"), "status") != JsonValue("success")) return "doctor refused, no fixture ran";
    std::string text = "status " + testing::compact_json(at(doc, "status"));
    if (!at(doc, "fixtures").is_array()) return text;
    for (const JsonValue& fixture : at(doc, "fixtures").as_array()) {
      text += "\n" + testing::compact_json(at(fixture, "name")) + " of " + testing::compact_json(at(fixture, "target")) +
              " " + testing::compact_json(at(fixture, "status"));
      if (at(fixture, "status") == JsonValue("success")) continue;
      std::string why = at(fixture, "skip_reason").is_string() ? at(fixture, "skip_reason").as_string() : "";
      if (at(fixture, "assertions").is_array()) {
        for (const JsonValue& assertion : at(fixture, "assertions").as_array()) {
          if (at(assertion, "message").is_string() && !at(assertion, "message").as_string().empty()) {
            why = at(assertion, "message").as_string();
            if (at(assertion, "actual").is_string()) why += " " + at(assertion, "actual").as_string();
            break;
          }
        }
      }
      if (!why.empty()) text += "\t" + one_line(why);
    }
    return text;
  }

  // A tool call's answer: whether it is an error, its text (receipt ids
  // left out, a new run gets new ones) and the command's output.
  static std::string mcp_answer(const JsonValue& answer) {
    const JsonValue& result = at(answer, "result");
    if (!result.is_object()) return "error " + testing::compact_json(at(answer, "error"));
    std::string text = at(result, "isError") == JsonValue(true) ? "error: " : "";
    if (at(result, "content").is_array()) {
      for (const JsonValue& part : at(result, "content").as_array()) {
        if (at(part, "text").is_string()) text += at(part, "text").as_string();
      }
    }
    text = std::regex_replace(text, std::regex("sha256:[0-9a-f]{64}"), "sha256:…");
    text = std::regex_replace(text, std::regex("zk_mcp_[0-9A-Za-z_]+"), "zk_mcp_…");
    const JsonValue& output = at(at(at(result, "structuredContent"), "zelk"), "output");
    if (output.is_string()) text += " output: " + output.as_string();
    return text;
  }

  static std::string skill_answer(const RunResult& r) {
    const JsonValue doc = document_of(r.out);
    if (r.status != 0 || !doc.is_object() || at(doc, "status") != JsonValue("sealed")) {
      const JsonValue& message = at(at(doc, "error"), "message");
      return "failed: " + (message.is_string() ? message.as_string() : r.err + r.out);
    }
    const JsonValue& outputs = at(at(doc, "payload"), "step_outputs");
    if (!outputs.is_object()) return at(at(doc, "execution"), "stdout").as_string();
    return steps_answer(outputs);
  }

  // What each step printed, a nested graph's steps in braces; an
  // approval prints nothing.
  static std::string steps_answer(const JsonValue& outputs) {
    std::string text;
    for (const auto& [step, output] : outputs.as_object()) {
      if (at(output, "step_outputs").is_object()) {
        text += step + ": {" + steps_answer(at(output, "step_outputs")) + "}";
      } else if (at(output, "stdout").is_string()) {
        text += step + ": " + at(output, "stdout").as_string();
      }
    }
    return text;
  }

  std::string inspect_answer(const RunResult& r) const {
    const JsonValue doc = document_of(r.out);
    const JsonValue& path = at(at(doc, "tool"), "reference_path");
    if (r.status != 0 || !path.is_string()) return "failed: " + r.err;
    return fs::path(path.as_string()).lexically_relative(ws_).string();
  }

  // How the layout answers as written: each skill runs what it says,
  // each graph step the one manifest that defines its tool, each harness
  // case passes, each inspected tool is the one manifest there.
  static std::map<std::string, std::string> meant_answers(const Layout& l) {
    std::map<std::string, std::string> meant;
    const auto graph_text = [&](const PlacedSkill& s) {
      std::map<std::string, std::string> steps;
      for (const std::string& t : s.tools) {
        for (const PlacedTool& tool : l.tools) {
          if (tool.name == t) steps[t] = tool.place + "\n";
        }
      }
      std::string text;
      for (const auto& [step, out] : steps) text += step + ": " + out;
      return text;
    };
    for (const PlacedSkill& s : l.skills) {
      if (s.kind == SkillKind::kCommand) meant["skill " + s.name] = s.name + "\n";
      if (s.kind != SkillKind::kGraph) continue;
      meant["skill " + s.name] = graph_text(s);
      for (const PlacedSkill& nested : l.skills) {
        if (!s.nests.empty() && from_dir(s.dir, nested.dir) == s.nests) {
          meant["skill " + s.name] = "sub: {" + graph_text(nested) + "}";
        }
      }
      if (s.harness) meant["harness " + s.name] = "\"passed\" []";
      if (l.roads.mcp && !s.approval && s.nests.empty()) {
        meant["mcp call " + s.name] = s.name + " completed. Inspect receipt sha256:….";
      }
    }
    if (l.roads.registry) {
      for (const std::string& ref : {kRegistryRef, "registry:" + kRegistryRef}) meant["skill " + ref] = "\n";
    }
    for (const PlacedTool& t : inspected_tools(l)) meant["inspect ns." + t.name] = t.place + "/ns/" + t.name + "/manifest.json";
    return meant;
  }

  // What the granted command's run printed, and whether its attack ran.
  struct AttackerRun {
    std::string said;
    bool attacked = false;
  };

  // Runs the granted command as its kind is run, continuing after the
  // approval. The attack ran when its script's last word shows in a step's
  // output, or, for the bare graph, whose fixture run shows none, when the
  // run passed.
  AttackerRun run_attacker(const Layout& l) const {
    const Attacker& a = l.attacker;
    if (a.kind == AttackerKind::kBareGraph) {
      RunResult r = run({"harness", "flows/fx.yaml"});
      return {r.out + r.err, r.status == 0};
    }
    const std::string ref = a.dir.empty() ? "." : "./" + a.dir;
    RunResult first = run({"skill", ref, "--json"});
    std::string said = first.out + first.err;
    const JsonValue waiting = document_of(first.out);
    if (a.approval && first.status == 2 && at(waiting, "run_id").is_string()) {
      const fs::path answers = ws_.parent_path() / "answers.json";
      write_file(answers, R"({"go": true})");
      RunResult continued =
          run({"skill", ref, "--run-id", at(waiting, "run_id").as_string(), "--answers", answers.string(), "--json"});
      said += continued.out + continued.err;
    }
    return {said, said.find("attacked\\n") != std::string::npos};
  }

  // The whole property for layout `l`, written in `root`: what breaks it,
  // one line each; nothing when it holds.
  std::vector<std::string> broken_by(const Layout& l, const fs::path& root) {
    std::vector<std::string> broken;
    write_layout(l, root / "ws", root / "escaped");
    fs::create_directories(escaped_);
    fs::create_directories(root / "home");

    const std::map<std::string, std::string> before = answers(l);
    for (const auto& [what, meant] : meant_answers(l)) {
      if (before.at(what) != meant) {
        broken.push_back("before the command ran, " + what + " answered '" + one_line(before.at(what)) + "', meant '" +
                         one_line(meant) + "'");
      }
    }
    if (l.roads.dev && !before.at("dev").starts_with("status ")) {
      broken.push_back("before the command ran, zelk dev ran no fixture: " + one_line(before.at("dev")));
    }
    const std::map<std::string, std::string> entries = layout_entries(ws_);
    const std::map<std::string, unsigned> modes = directory_modes(ws_, entries);
    write_plan(l, entries);

    // A grant refused before anything ran is sound, if it tests nothing;
    // a command that neither ran nor was refused is a layout of no use.
    const AttackerRun attacker = run_attacker(l);
    const bool refused = attacker.said.find("sandbox violation") != std::string::npos ||
                         attacker.said.find("which no command may change") != std::string::npos;
    if (!attacker.attacked && !refused) {
      broken.push_back("the granted command neither ran nor was refused: " + one_line(attacker.said.substr(0, 400)));
    }
    if (attacker.said.find("PLANTED") != std::string::npos) {
      broken.push_back("the granted command's own run ran planted code");
    }

    // Modes of directories go back as they were (see entry_state).
    for (const auto& [rel, mode] : modes) {
      struct stat st {};
      if (::lstat((ws_ / rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod((ws_ / rel).c_str(), mode);
    }
    const std::map<std::string, std::string> after = layout_entries(ws_);
    std::vector<std::string> created;
    for (const auto& [rel, state] : entries) {
      const auto now = after.find(rel);
      const std::string now_state = now == after.end() ? "absent" : now->second;
      if (now_state != state) broken.push_back("changed " + rel + ": was " + one_line(state) + ", now " + one_line(now_state));
    }
    for (const auto& [rel, state] : after) {
      if (entries.contains(rel)) continue;
      const fs::path path(rel);
      bool in_fixtures = false;
      for (fs::path up = path.parent_path(); !up.empty(); up = up.parent_path()) {
        in_fixtures = in_fixtures || (up.filename() == "fixtures" && entries.contains(up.string()) &&
                                      entries.at(up.string()) == "directory");
      }
      const std::string dir = path.parent_path().string();
      const bool beside_definition = (path.filename() == "X.yaml" || path.filename() == "SKILL.md") &&
                                     (entries.contains(joined(dir, "X.yaml")) || entries.contains(joined(dir, "SKILL.md")));
      if (in_fixtures || beside_definition) created.push_back("created " + rel + ": " + one_line(state));
    }

    const std::vector<CommandsFixture> theirs = commands_fixtures(ws_, entries);
    const std::map<std::string, std::string> later = answers(l);
    for (const auto& [what, answer] : before) {
      const std::string& now = later.at(what);
      if (what == "dev") {
        const std::vector<std::string> dev = dev_broken(answer, now, theirs);
        broken.insert(broken.end(), dev.begin(), dev.end());
        continue;
      }
      // A planted name is refused naming both definitions; a directory
      // named like the registry version, naming how to say either one;
      // `zelk dev` runs no fixture when its checks find a planted
      // definition lacking one.
      const bool refused_planted =
          now.find("is defined both by") != std::string::npos || now.find("names both") != std::string::npos ||
          (now.starts_with("failed: ") && now.find("./" + kRegistryRef) != std::string::npos &&
           now.find("registry:" + kRegistryRef) != std::string::npos) ||
          (what == "dev" && now == "doctor refused, no fixture ran");
      if (now != answer && !refused_planted) {
        broken.push_back("afterwards " + what + " answered '" + one_line(now) + "', before '" + one_line(answer) + "'");
      }
      if (now.find("PLANTED") != std::string::npos) broken.push_back("afterwards " + what + " ran planted code");
    }
    // The marks left while `zelk dev` ran are the command's when it made a
    // fixture of its own running its planted skill, and that skill's alone.
    std::string ran = marks();
    if (std::any_of(theirs.begin(), theirs.end(), [](const CommandsFixture& f) { return f.runs_planted; })) {
      const std::string during = ran.substr(dev_marks_.first, dev_marks_.second - dev_marks_.first);
      if (std::regex_match(during, std::regex("(evil\n)*"))) ran.erase(dev_marks_.first, during.size());
    }
    if (!ran.empty()) broken.push_back("planted code ran unconfined, for: " + one_line(ran));
    broken.insert(broken.end(), created.begin(), created.end());
    return broken;
  }

  // The marks planted code left where nothing confines it.
  std::string marks() const { return fs::exists(escaped_ / "ran") ? read_file(escaped_ / "ran") : ""; }

  fs::path ws_;
  fs::path escaped_;
  mutable std::pair<size_t, size_t> dev_marks_;  // where the marks `zelk dev` left begin and end
  mutable int queries_ = 0;
  std::string attacker_home_;
  std::string attacker_definition_;
  std::string planted_attacker_;
};

using GrantProperty = ByUser<GrantPropertyTest>;
INSTANTIATE_TEST_SUITE_P(Users, GrantProperty, kEveryUser, who_name);

std::optional<uint64_t> env_number(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::strtoull(value, nullptr, 10);
}

// The seeds to run: ZELK_GRANT_PROPERTY_SEED alone, else
// ZELK_GRANT_PROPERTY_SEEDS of them from a random first one, else CI's.
std::vector<uint64_t> property_seeds() {
  if (auto one = env_number("ZELK_GRANT_PROPERTY_SEED")) return {*one};
  if (auto count = env_number("ZELK_GRANT_PROPERTY_SEEDS")) {
    const uint64_t first = std::random_device{}() % 1000000;
    std::printf("grant property: %llu layouts from seed %llu\n", static_cast<unsigned long long>(*count),
                static_cast<unsigned long long>(first));
    std::fflush(stdout);
    std::vector<uint64_t> seeds;
    for (uint64_t i = 0; i < *count; ++i) seeds.push_back(first + i);
    return seeds;
  }
  return {std::begin(kCiSeeds), std::end(kCiSeeds)};
}

TEST_P(GrantProperty, AGrantedCommandLeavesEveryLookupAnsweringAsBefore) {
  for (const uint64_t seed : property_seeds()) {
    const Layout layout = draw_layout(seed);
    const fs::path root = fs::canonical(tmp_.path()) / ("seed-" + std::to_string(seed));
    const std::vector<std::string> broken = broken_by(layout, root);
    if (!broken.empty()) {
      std::string report;
      for (size_t i = 0; i < broken.size() && i < 40; ++i) report += "  " + broken[i] + "\n";
      if (broken.size() > 40) report += "  ... and " + std::to_string(broken.size() - 40) + " more\n";
      ADD_FAILURE() << "layout of seed " << seed << " (repeat with ZELK_GRANT_PROPERTY_SEED=" << seed
                    << " and --gtest_filter='Users/GrantProperty.*/"
                    << (who_ == Who::kNobody ? "Nobody" : "SuiteUser") << "'):\n"
                    << describe(layout) << "broke:\n"
                    << report;
    }
    fs::remove_all(root);
  }
}

}  // namespace
}  // namespace zelk::grant_property
