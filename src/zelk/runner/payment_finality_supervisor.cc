/*
 * Turns one environment variable into the object that answers payment finality requests, and
 * implements the variant that asks an external process. The manifest is read and parsed at
 * configuration time, and later requests work from the parsed copy held by the supervisor. A
 * request goes through its checks in a fixed order: the proof reference is validated, a token made
 * from it names the invocation, the adapter runs, and then its status, output and evidence are
 * examined. The first check that does not hold ends the request with an error kind and a message,
 * so partly checked evidence is not returned.
 */
#include "zelk/runner/payment_finality_supervisor.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "zelk/adapters/external_adapter_manifest.h"
#include "zelk/adapters/external_adapter_process.h"
#include "zelk/base/atomic_file.h"
#include "zelk/base/unicode.h"
#include "zelk/effects/payment_rail.h"

namespace zelk::runner {
namespace {

namespace fx = effects;
using SupervisorKind = fx::PaymentFinalitySupervisorError::Kind;
using SupervisorAnswer = std::expected<fx::PaymentFinalityEvidence, fx::PaymentFinalitySupervisorError>;

constexpr std::string_view kManifestVariable = "ZELK_PAYMENT_FINALITY_SUPERVISOR_MANIFEST";

std::unexpected<fx::PaymentFinalitySupervisorError> finality_refusal(SupervisorKind kind, std::string message) {
  return std::unexpected(fx::PaymentFinalitySupervisorError{kind, std::move(message), {}, {}});
}

base::Reference typed_reference(base::ReferenceKind kind, std::string uri) {
  return base::Reference{kind, base::NonEmptyString::of(std::move(uri))};
}

// The operator's settlement verifier, run as an external adapter process
// once per request; its evidence is read and rebuilt here and compared with
// the spend by the payment family.
class ExternalAdapterFinalitySupervisor final : public fx::PaymentFinalitySupervisor {
 public:
  ExternalAdapterFinalitySupervisor(adapters::ExternalAdapterManifest manifest, base::Environment process_env)
      : manifest_(std::move(manifest)), process_env_(std::move(process_env)) {}

  SupervisorAnswer invoke(const fx::PaymentFinalityRequest& request) const override {
    // The proof reference is checked before the adapter starts because the run and invocation ids
    // are built from it; a missing, non-string or empty value is refused without starting a
    // process.
    auto proof_ref = request.payload.find("proof_ref");
    if (proof_ref == request.payload.end()) {
      return finality_refusal(SupervisorKind::kInvalidEvidence, "payment finality request field proof_ref is missing");
    }
    if (!proof_ref->second.is_string() || proof_ref->second.as_string().empty()) {
      return finality_refusal(SupervisorKind::kInvalidEvidence,
                              "payment finality request field proof_ref must be a non-empty string");
    }
    auto response = run_adapter(request, payment_finality_token(proof_ref->second.as_string()));
    if (!response) return std::unexpected(std::move(response.error()));
    // Only a completed answer vouches for anything: a failed or cancelled
    // one is a refusal whatever its output says.
    if (response->status != adapters::ExternalAdapterResponseStatus::kCompleted) {
      return finality_refusal(SupervisorKind::kDenied,
                              "external adapter payment finality supervisor did not complete the request");
    }
    if (!response->output) {
      return finality_refusal(SupervisorKind::kInvalidEvidence,
                              "external adapter payment finality supervisor returned no output");
    }
    const base::JsonObject* source = &*response->output;
    // Evidence may sit under its own key or be the whole output. A key that is present but holds
    // something other than an object is refused, with no fallback to the outer object.
    if (auto nested = source->find("payment_finality_evidence"); nested != source->end()) {
      if (!nested->second.is_object()) {
        return finality_refusal(SupervisorKind::kInvalidEvidence,
                                "external adapter payment_finality_evidence must be an object");
      }
      source = &nested->second.as_object();
    }
    auto evidence = fx::parse_settlement_evidence_payload(*source);
    if (!evidence) return finality_refusal(SupervisorKind::kInvalidEvidence, evidence.error().message());
    // The family is taken from the request, so the adapter's output cannot change it. Encoding the
    // parsed evidence again returns what the parser understood instead of the raw object.
    return fx::PaymentFinalityEvidence{request.family, fx::encode_settlement_evidence(*evidence)};
  }

 private:
  std::expected<adapters::ExternalAdapterResponse, fx::PaymentFinalitySupervisorError> run_adapter(
      const fx::PaymentFinalityRequest& request, const std::string& token) const {
    const std::string run_id = fmt::format("payment_finality.{}", token);
    adapters::ExternalAdapterInvocation invocation{
        .invocation_id = fmt::format("payment_finality.{}.invoke", token),
        .adapter_id = manifest_.adapter_id.str(),
        .run_id = run_id,
        .step_id = "payment_finality",
        .source_type = "external-adapter",
        .skill_ref = "zelk/payment-finality-supervisor",
        .harness_ref = typed_reference(base::ReferenceKind::kHarness, "zelk:harness:" + run_id),
        .host_ref = typed_reference(base::ReferenceKind::kHost, "zelk:host:cli"),
        .inputs = request.payload};
    // Replaces an effect_family the payload may already carry, so the adapter receives the family
    // of the request.
    invocation.inputs.insert_or_assign("effect_family", base::JsonValue(request.family));
    // The error_code overload reports a failure instead of throwing; the invocation then goes
    // ahead with cwd left at its default.
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec && !cwd.empty()) invocation.cwd = cwd.string();
    // A receipt directory that is not valid UTF-8 is left out of the invocation; it does not fail
    // the request.
    if (auto dir = process_env_.get("ZELK_RECEIPT_DIR"); dir && base::is_valid_utf8(*dir)) {
      invocation.receipt_dir = std::string(*dir);
    }
    auto ran = adapters::run_external_adapter_process(manifest_, invocation, process::CredentialDelivery{},
                                                      process_env_, request.protected_paths);
    // Getting no response counts as invalid evidence, while invoke keeps kDenied for a response
    // that arrived with a status other than completed.
    if (!ran) {
      return finality_refusal(SupervisorKind::kInvalidEvidence,
                              fmt::format("external adapter payment finality supervisor failed: {}",
                                          ran.error().message()));
    }
    return std::move(ran->response);
  }

  adapters::ExternalAdapterManifest manifest_;
  base::Environment process_env_;
};

// Gives reading and parsing failures different prefixes; the caller puts this text after the
// variable and path, so an absent file and malformed JSON can be told apart.
std::expected<adapters::ExternalAdapterManifest, std::string> read_supervisor_manifest(const std::string& path) {
  // path access: the adapter manifest file the supervisor was started with
  auto text = base::read_regular_file(path, adapters::kExternalAdapterManifestFileLimit);
  if (!text) return std::unexpected(fmt::format("could not read manifest: {}", text.error().message()));
  auto manifest = adapters::read_external_adapter_manifest(*text);
  if (!manifest) return std::unexpected(fmt::format("manifest JSON is invalid: {}", manifest.error().to_string()));
  return std::move(*manifest);
}

}  // namespace

std::shared_ptr<const fx::PaymentFinalitySupervisor> configure_payment_finality_supervisor(
    const base::Environment& process_env) {
  auto path = process_env.get(kManifestVariable);
  // Only an absent variable leads to the local choice. Once a path is given, a manifest that
  // cannot be used never falls back to it.
  if (!path) return fx::local_payment_finality_supervisor(process_env);
  auto manifest = read_supervisor_manifest(std::string(*path));
  if (!manifest) {
    return fx::unusable_payment_finality_supervisor(
        fmt::format("{}={} is invalid: {}", kManifestVariable, *path, manifest.error()));
  }
  return std::make_shared<ExternalAdapterFinalitySupervisor>(std::move(*manifest), process_env);
}

// Returns the path as given without opening the file, so it also names a manifest that
// configuration found unusable.
std::optional<std::filesystem::path> payment_finality_supervisor_manifest(const base::Environment& process_env) {
  auto path = process_env.get(kManifestVariable);
  if (!path) return std::nullopt;
  return std::filesystem::path(std::string(*path));
}

std::string payment_finality_token(std::string_view proof_ref) {
  std::string token;
  for (size_t i = 0; i < proof_ref.size();) {
    const char c = proof_ref[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      token.push_back(c);
      ++i;
      continue;
    }
    // Moves i past the whole character, which is why the loop header has no increment. The eight
    // bytes of "tx:01/ä" become the seven characters "tx_01__". The mapping cannot be reversed:
    // "tx:1" and "tx/1" both give "tx_1".
    base::decode_utf8(proof_ref, i);
    token.push_back('_');
  }
  return token;
}

}  // namespace zelk::runner
