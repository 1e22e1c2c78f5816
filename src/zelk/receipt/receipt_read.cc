/*
 * Reads receipts from JSON by means of tables that pair each key with a struct member and say
 * whether it is required, defaulted or optional. A json_record_spec overload exists per record
 * type, chosen by a pointer argument whose value is never used. The read functions at the end name
 * the type wanted and leave parsing to the base templates, which return either the value or an
 * error.
 */
#include "zelk/receipt/receipt_read.h"

#include "zelk/base/record.h"

namespace zelk::receipt {

using base::CountCodec;
using base::defaulted;
using base::optional;
using base::ReadResult;
using base::RecordSpec;
using base::required;

// Taking a pointer lets a caller select this overload with a null Receipt pointer, without
// building a Receipt. The lists signals, decisions and acts are defaulted, so a text may leave
// them out, while lineage and metadata are optional and can be absent as a state of their own.
const RecordSpec<Receipt>& json_record_spec(const Receipt*) {
  static const RecordSpec<Receipt> spec("struct Receipt", {
      required<&Receipt::schema>("schema"),
      required<&Receipt::id>("id"),
      required<&Receipt::created_at>("created_at"),
      required<&Receipt::canonicalization>("canonicalization"),
      required<&Receipt::issuer>("issuer"),
      required<&Receipt::signature>("signature"),
      required<&Receipt::digest>("digest"),
      required<&Receipt::idempotency>("idempotency"),
      required<&Receipt::subject>("subject"),
      required<&Receipt::authority>("authority"),
      defaulted<&Receipt::signals>("signals"),
      defaulted<&Receipt::decisions>("decisions"),
      defaulted<&Receipt::acts>("acts"),
      required<&Receipt::seal>("seal"),
      optional<&Receipt::lineage>("lineage"),
      optional<&Receipt::metadata>("metadata"),
  });
  // The table is built on the first call and shared by later ones; being static, it outlives the
  // returned reference.
  return spec;
}

const RecordSpec<ReceiptIssuer>& json_record_spec(const ReceiptIssuer*) {
  static const RecordSpec<ReceiptIssuer> spec("struct ReceiptIssuer", {
      required<&ReceiptIssuer::type>("type"),
      required<&ReceiptIssuer::kid>("kid"),
      required<&ReceiptIssuer::public_key_sha256>("public_key_sha256"),
  });
  return spec;
}

const RecordSpec<ReceiptSignature>& json_record_spec(const ReceiptSignature*) {
  static const RecordSpec<ReceiptSignature> spec("struct ReceiptSignature", {
      required<&ReceiptSignature::alg>("alg"),
      required<&ReceiptSignature::value>("value"),
  });
  return spec;
}

// All three members are required, so a partly filled idempotency record is refused rather than
// completed with blanks.
const RecordSpec<ReceiptIdempotency>& json_record_spec(const ReceiptIdempotency*) {
  static const RecordSpec<ReceiptIdempotency> spec("struct ReceiptIdempotency", {
      required<&ReceiptIdempotency::intent_key>("intent_key"),
      required<&ReceiptIdempotency::trigger_fingerprint>("trigger_fingerprint"),
      required<&ReceiptIdempotency::content_hash>("content_hash"),
  });
  return spec;
}

// The two members that may be left out behave differently: a missing input_context stays absent,
// while missing commitments become the member's default.
const RecordSpec<Subject>& json_record_spec(const Subject*) {
  static const RecordSpec<Subject> spec("struct Subject", {
      required<&Subject::kind>("kind"),
      required<&Subject::ref>("ref"),
      optional<&Subject::input_context>("input_context"),
      defaulted<&Subject::commitments>("commitments"),
  });
  return spec;
}

const RecordSpec<ReceiptInputContext>& json_record_spec(const ReceiptInputContext*) {
  static const RecordSpec<ReceiptInputContext> spec("struct ReceiptInputContext", {
      required<&ReceiptInputContext::source>("source"),
      required<&ReceiptInputContext::preview>("preview"),
      required<&ReceiptInputContext::value_hash>("value_hash"),
  });
  return spec;
}

// Each commitment states its own canonicalization. It is required here, so it does not fall back
// to the receipt's member of the same name.
const RecordSpec<ReceiptCommitment>& json_record_spec(const ReceiptCommitment*) {
  static const RecordSpec<ReceiptCommitment> spec("struct ReceiptCommitment", {
      required<&ReceiptCommitment::scope>("scope"),
      required<&ReceiptCommitment::algorithm>("algorithm"),
      required<&ReceiptCommitment::value>("value"),
      required<&ReceiptCommitment::canonicalization>("canonicalization"),
  });
  return spec;
}

// Only criteria may be left out. Both closed_at and last_observed_at must be written, even when
// they hold the same time.
const RecordSpec<Seal>& json_record_spec(const Seal*) {
  static const RecordSpec<Seal> spec("struct Seal", {
      required<&Seal::disposition>("disposition"),
      required<&Seal::reason_code>("reason_code"),
      required<&Seal::summary>("summary"),
      required<&Seal::closed_at>("closed_at"),
      required<&Seal::last_observed_at>("last_observed_at"),
      defaulted<&Seal::criteria>("criteria"),
  });
  return spec;
}

// No member is required, so an empty object reads as a Lineage with nothing in it. That differs
// from a receipt without the "lineage" key, where the optional itself is empty.
const RecordSpec<Lineage>& json_record_spec(const Lineage*) {
  static const RecordSpec<Lineage> spec("struct Lineage", {
      optional<&Lineage::parent>("parent"),
      optional<&Lineage::previous>("previous"),
      defaulted<&Lineage::children>("children"),
      defaulted<&Lineage::sync>("sync"),
      optional<&Lineage::resume_ref>("resume_ref"),
  });
  return spec;
}

// The four counts are "usize" counts, not "u64" limits, in their refusals.
const RecordSpec<FanoutReceiptSyncPoint>& json_record_spec(const FanoutReceiptSyncPoint*) {
  using P = FanoutReceiptSyncPoint;
  // CountCodec is named on each count because the default codec would word the refusal
  // differently; a new count member needs it too. The gate is free-form JSON and may be absent.
  static const RecordSpec<P> spec("struct FanoutReceiptSyncPoint", {
      required<&P::group_id>("group_id"),
      required<&P::strategy>("strategy"),
      required<&P::decision>("decision"),
      required<&P::rule_fired>("rule_fired"),
      required<&P::reason>("reason"),
      required<&P::branch_count, CountCodec>("branch_count"),
      required<&P::success_count, CountCodec>("success_count"),
      required<&P::failure_count, CountCodec>("failure_count"),
      required<&P::required_successes, CountCodec>("required_successes"),
      defaulted<&P::branch_receipts>("branch_receipts"),
      optional<&P::gate>("gate"),
  });
  return spec;
}

// Works on a reader the caller already holds, so a receipt can be read as one value within a
// larger document.
ReadResult<Receipt> read_receipt(base::JsonReader& reader) { return base::read_json<Receipt>(reader); }

// For a text that holds just the receipt. The compact and pretty forms both go through here, since
// layout makes no difference to the result.
ReadResult<Receipt> read_receipt(std::string_view text) { return base::read_json_text<Receipt>(text); }

// Reads a list of sync points on its own, outside any receipt. It uses the same record table as
// the sync member of a lineage, so a change to that table affects both.
ReadResult<std::vector<FanoutReceiptSyncPoint>> read_fanout_receipt_sync_points(base::JsonReader& reader) {
  return base::read_json<std::vector<FanoutReceiptSyncPoint>>(reader);
}

}  // namespace zelk::receipt
