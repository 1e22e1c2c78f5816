// Reading receipts from JSON text: one strict reader per record of the model,
// each a member table on the record toolkit (object form or array form,
// unknown and repeated members refused, exact refusal texts with positions).
// `base::read_json<T>(reader)` reads any record of receipt.h.
#pragma once

#include <string_view>
#include <vector>

#include "zelk/base/json_reader.h"
#include "zelk/base/record_fwd.h"
#include "zelk/receipt/receipt.h"
#include "zelk/receipt/receipt_names.h"

namespace zelk::receipt {

// Reads one whole receipt text: the receipt, then white space only
// ("trailing characters" otherwise). Nesting budget 128.
base::ReadResult<Receipt> read_receipt(std::string_view text);
// Reads the receipt at the reader's position and leaves the reader just after
// it; the budget is the reader's (a receipt inside a checkpoint has fewer levels).
base::ReadResult<Receipt> read_receipt(base::JsonReader& reader);
// Reads a JSON array of sync points (a lineage's `sync`, a checkpoint's `sync_points`).
base::ReadResult<std::vector<FanoutReceiptSyncPoint>> read_fanout_receipt_sync_points(base::JsonReader& reader);

// The member tables, found by argument-dependent lookup from the toolkit.
const base::RecordSpec<Receipt>& json_record_spec(const Receipt*);
const base::RecordSpec<ReceiptIssuer>& json_record_spec(const ReceiptIssuer*);
const base::RecordSpec<ReceiptSignature>& json_record_spec(const ReceiptSignature*);
const base::RecordSpec<ReceiptIdempotency>& json_record_spec(const ReceiptIdempotency*);
const base::RecordSpec<Subject>& json_record_spec(const Subject*);
const base::RecordSpec<ReceiptInputContext>& json_record_spec(const ReceiptInputContext*);
const base::RecordSpec<ReceiptCommitment>& json_record_spec(const ReceiptCommitment*);
const base::RecordSpec<ReceiptAuthority>& json_record_spec(const ReceiptAuthority*);
const base::RecordSpec<AuthorityAttenuation>& json_record_spec(const AuthorityAttenuation*);
const base::RecordSpec<AuthoritySubsetProof>& json_record_spec(const AuthoritySubsetProof*);
const base::RecordSpec<AuthoritySubsetComparison>& json_record_spec(const AuthoritySubsetComparison*);
const base::RecordSpec<ReceiptEnforcement>& json_record_spec(const ReceiptEnforcement*);
const base::RecordSpec<AuthorityTerm>& json_record_spec(const AuthorityTerm*);
const base::RecordSpec<AuthorityBounds>& json_record_spec(const AuthorityBounds*);
const base::RecordSpec<AuthorityCondition>& json_record_spec(const AuthorityCondition*);
const base::RecordSpec<AuthorityApproval>& json_record_spec(const AuthorityApproval*);
const base::RecordSpec<AuthorityEffectLimit>& json_record_spec(const AuthorityEffectLimit*);
const base::RecordSpec<AuthorityEffectGuard>& json_record_spec(const AuthorityEffectGuard*);
const base::RecordSpec<Decision>& json_record_spec(const Decision*);
const base::RecordSpec<DecisionInputs>& json_record_spec(const DecisionInputs*);
const base::RecordSpec<DecisionJustification>& json_record_spec(const DecisionJustification*);
const base::RecordSpec<Intent>& json_record_spec(const Intent*);
const base::RecordSpec<SuccessCriterion>& json_record_spec(const SuccessCriterion*);
const base::RecordSpec<CriterionBinding>& json_record_spec(const CriterionBinding*);
const base::RecordSpec<Closure>& json_record_spec(const Closure*);
const base::RecordSpec<RunnerProvenance>& json_record_spec(const RunnerProvenance*);
const base::RecordSpec<ReceiptAct>& json_record_spec(const ReceiptAct*);
const base::RecordSpec<RevisionDetails>& json_record_spec(const RevisionDetails*);
const base::RecordSpec<ChangeRequest>& json_record_spec(const ChangeRequest*);
const base::RecordSpec<ChangePlan>& json_record_spec(const ChangePlan*);
const base::RecordSpec<TargetSurface>& json_record_spec(const TargetSurface*);
const base::RecordSpec<VerificationDetails>& json_record_spec(const VerificationDetails*);
const base::RecordSpec<Verification>& json_record_spec(const Verification*);
const base::RecordSpec<VerificationCheck>& json_record_spec(const VerificationCheck*);
const base::RecordSpec<Seal>& json_record_spec(const Seal*);
const base::RecordSpec<Lineage>& json_record_spec(const Lineage*);
const base::RecordSpec<FanoutReceiptSyncPoint>& json_record_spec(const FanoutReceiptSyncPoint*);

}  // namespace zelk::receipt
