// The parsed command line: one value per command, as the argument parser
// produces it, and the front end that runs each command. A front end takes
// its parsed values and an Io, prints its own output and failures, and returns
// the process exit status (0 success, 1 failure, 2 skill waiting for input,
// 64 usage error); none of them ends the process.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/cli/io.h"

namespace zelk::cli {

// The process arguments after the program name, as raw bytes (they need not
// be UTF-8). Index 0 is the command word.
using ArgList = std::vector<std::string>;

// A refused command line outside JSON mode: main prints "zelk: {message}" on
// standard error and exits with 64.
struct UsageError {
  std::string message;
};

// A refused `skill`, `add` or `registry` command line whose arguments contain
// "--json" (or "--json=..."): main prints the JSON failure document.
struct JsonFailure {
  std::string message;
  std::string code = "invalid_args";
  uint8_t status = 64;
};

struct DevArgs {
  std::optional<std::string> root;  // first positional, as typed
  std::optional<std::string> lane;  // `--lane`, never empty
  bool json = false;
};

enum class DoctorMode { kDefault, kAuthority, kRegistry };

struct DoctorArgs {
  std::optional<std::string> path;  // positional path (not in authority/registry mode)
  DoctorMode mode = DoctorMode::kDefault;
  bool json = false;
};

enum class ExportTarget { kClaude, kCodex };

struct ExportArgs {
  ExportTarget target = ExportTarget::kClaude;
  std::vector<std::string> skill_refs;  // command-line order, may be empty
  bool project = false;
  bool json = false;
};

struct InitArgs {
  bool global = false;             // "-g" or "--global"
  bool prefetch_official = false;  // "--prefetch [official]" and its forms
  bool json = false;
};

enum class ListKind { kNone, kTools, kSkills, kGraphs, kPackets, kOverlays };
enum class ListFilter { kNone, kOkOnly, kInvalidOnly };

struct ListArgs {
  ListKind kind = ListKind::kNone;
  ListFilter filter = ListFilter::kNone;
  bool json = false;
};

struct LoginArgs {
  std::optional<std::string> api_base_url;  // not validated by the parser
  std::optional<std::string> provider;
  std::optional<std::string> purpose;       // `--for` or `--purpose`
  bool allow_local_api = false;
  bool json = false;
};

struct McpServeOptions {
  std::vector<std::string> skill_refs;       // never empty, command-line order
  std::optional<std::string> receipt_dir;
  std::optional<std::string> runner;
  std::optional<std::string> http_listen;    // unvalidated address text
  bool http_allow_non_loopback = false;
};

// `kernel eval`, `parser eval` and `payment admission issue` share one shape.
// `input_path` is absent when `--input -` asked for standard input; otherwise
// it is the `--input` value unchanged (relative paths are resolved by the
// front end). `json` is always true: the parser refuses the line without it.
struct EvalArgs {
  std::optional<std::string> input_path;
  bool json = true;
};
struct ParserEvalArgs : EvalArgs {};
struct KernelEvalArgs : EvalArgs {};
struct PaymentAdmissionIssueArgs : EvalArgs {};

struct NewArgs {
  std::string name;                       // as typed; the front end slugifies it
  std::optional<std::string> directory;   // `--dir`/`--directory` or the second positional
  bool json = false;
};

// `history` and `verify` parse their own options: they get the whole argument
// list, command word included, unchanged (raw bytes).
struct HistoryArgs {
  ArgList args;
};
struct VerifyArgs {
  ArgList args;
};

struct HarnessArgs {
  std::vector<std::string> fixture_paths;  // never empty, command-line order
  std::optional<std::string> receipt_dir;  // raw operating-system path, may be non-UTF-8
};

enum class ConfigAction { kSet, kGet, kList };

struct ConfigArgs {
  ConfigAction action = ConfigAction::kList;
  std::optional<std::string> key;    // absent for list
  std::optional<std::string> value;  // set only: remaining positionals joined by blanks
  bool json = false;
};

enum class PolicyAction { kInspect, kLint };

struct PolicyArgs {
  PolicyAction action = PolicyAction::kInspect;
  std::string policy_path;
  bool json = false;
};

struct PublishArgs {
  std::string receipt_path;
  std::optional<std::string> api_base_url;
  std::optional<std::string> token;
  bool allow_local_api = false;
  bool json = false;
};

enum class RegistrySubcommand { kSearch, kRead, kResolve, kInstall, kPublish };
enum class TrustTier { kUnset, kFirstParty, kVerified, kCommunity };

struct RegistryOptions {
  RegistrySubcommand subcommand = RegistrySubcommand::kSearch;
  // search: the query (positionals joined by blanks); read/resolve/install:
  // the reference; publish: the skill markdown path.
  std::string target;
  std::optional<uint64_t> limit;
  std::optional<std::string> registry;
  std::optional<std::string> registry_dir;
  std::optional<std::string> version;
  std::optional<std::string> digest;
  std::optional<std::string> to;
  std::optional<std::string> installation_id;
  std::optional<std::string> owner;
  std::optional<std::string> profile;
  bool upsert = false;
  bool json = false;
  TrustTier trust_tier = TrustTier::kUnset;
};

struct SkillCredentialOption {
  std::string provider;
  std::string auth_mode;
  std::string material_ref;
  std::vector<std::string> scopes;   // trimmed, blank items dropped
  std::string secret_env_name;       // trimmed
  std::string secret_value;          // the variable's value at parse time, untrimmed
};

struct SkillOptions {
  std::string skill_ref;                    // first positional, as typed
  std::optional<std::string> runner;        // trimmed, never blank
  std::optional<std::string> receipt_dir;   // as typed
  std::optional<std::string> run_id;        // as typed; present only with answers
  std::optional<std::string> answers;       // as typed; present only with run_id
  std::optional<std::string> registry;      // trimmed, never blank
  std::optional<std::string> digest;        // trimmed, never blank
  std::optional<SkillCredentialOption> credential;
  // Inputs by normalised key ("--max-items 5" gives max_items: 5); values that
  // read as JSON are kept as JSON, anything else as a string.
  std::map<std::string, base::JsonValue> inputs;
  bool json = false;
};

enum class ToolSubcommand { kBuild, kSearch, kInspect };

struct ToolArgs {
  ToolSubcommand subcommand = ToolSubcommand::kBuild;
  std::optional<std::string> tool_dir;  // build without --all
  std::optional<std::string> query;     // search: the query; inspect: the reference
  std::optional<std::string> source;    // search and inspect only
  bool all = false;                     // build only
  bool json = false;
};

// `add` of a repository URL (skill references become RegistryOptions).
struct AddArgs {
  std::string reference;  // exactly as typed
  std::optional<std::string> git_ref;
  std::optional<std::string> api_base_url;
  bool json = false;
};

struct Help {};
struct HistoryHelp {};
struct PublishHelp {};
struct SkillHelp {};
struct VerifyHelp {};
struct Version {};

// The parsed command line; the order of the alternatives is fixed.
using CliCommand =
    std::variant<UsageError, JsonFailure, DevArgs, DoctorArgs, ExportArgs, InitArgs, ListArgs, LoginArgs,
                 McpServeOptions, ParserEvalArgs, NewArgs, HistoryArgs, VerifyArgs, HarnessArgs, KernelEvalArgs,
                 PaymentAdmissionIssueArgs, ConfigArgs, PolicyArgs, PublishArgs, RegistryOptions, SkillOptions,
                 ToolArgs, AddArgs, Help, HistoryHelp, PublishHelp, SkillHelp, VerifyHelp, Version>;

// Front ends, one per command. Each returns the exit status.
int run_dev(const DevArgs& args, Io& io);
int run_doctor(const DoctorArgs& args, Io& io);
int run_export(const ExportArgs& args, Io& io);
int run_init(const InitArgs& args, Io& io);
int run_list(const ListArgs& args, Io& io);
int run_login(const LoginArgs& args, Io& io);
int run_mcp_serve(const McpServeOptions& args, Io& io);
int run_parser_eval(const ParserEvalArgs& args, Io& io);
int run_new(const NewArgs& args, Io& io);
int run_history(const HistoryArgs& args, Io& io);
int run_verify(const VerifyArgs& args, Io& io);
int run_harness(const HarnessArgs& args, Io& io);
int run_kernel_eval(const KernelEvalArgs& args, Io& io);
int run_payment_admission_issue(const PaymentAdmissionIssueArgs& args, Io& io);
int run_config(const ConfigArgs& args, Io& io);
int run_policy(const PolicyArgs& args, Io& io);
int run_publish(const PublishArgs& args, Io& io);
int run_registry(const RegistryOptions& args, Io& io);
int run_skill(const SkillOptions& args, Io& io);
int run_tool(const ToolArgs& args, Io& io);
int run_add(const AddArgs& args, Io& io);

}  // namespace zelk::cli
