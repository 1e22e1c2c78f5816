/*
 * Pins the exact text and JSON of the history renderers, the id shortening seen in the text rows,
 * and the choice of a verifier from two environment variables. The builders below fill query
 * results by hand, so no receipt store is read; a test changes what it needs and compares the
 * whole output with a literal. A changed space, member order or hint wording therefore fails here
 * and has to be updated on purpose.
 */
#include "zelk/workspace/history_command.h"

#include <gtest/gtest.h>

#include "zelk/base/base64.h"

namespace zelk::workspace {
namespace {

using runner::HistoryQueryResult;
using runner::HistoryReceipt;
using runner::LedgerVerification;
using runner::PendingRun;

// Derives three members from the arguments: the reference is the id behind a fixed prefix
// ("sha256:aa" gives "zelk:receipt:sha256:aa"), the harness id repeats the name, and the harness
// state follows the status.
HistoryReceipt receipt_row(std::string id, std::string name, std::string status, std::string verification) {
  HistoryReceipt r;
  // The parameters are moved from, so the later lines must read r.id, r.name and r.status; reading
  // `id` again after this could give an empty reference.
  r.id = std::move(id);
  r.receipt_ref = "zelk:receipt:" + r.id;
  r.name = std::move(name);
  r.status = std::move(status);
  r.created_at = "2026-01-01T10:00:00Z";
  r.harness_id = r.name;
  // Only "closed" is translated, to "sealed"; the JSON test relies on "blocked" coming through
  // unchanged.
  r.harness_state = r.status == "closed" ? "sealed" : r.status;
  r.summary = "done";
  r.source_type = "ci";
  r.actors = {"zelk:principal:local_runtime"};
  r.verification_status = std::move(verification);
  return r;
}

// Leaves steps, start time, resume skill and runner unset. The tests set these one by one, since
// they decide which step text and which "next" hint a run gets.
PendingRun pending(std::string id, std::string name) {
  PendingRun p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = "zelk.receipt.v1";
  p.status = "paused";
  p.ledger_verification = LedgerVerification{"valid", std::nullopt};
  return p;
}

HistoryQueryResult report() {
  HistoryQueryResult r;
  r.projector_id = "zelk-runtime.local-history.v1";
  r.store_label = ".zelk/receipts";
  return r;
}

// Same empty result twice: without a query the text suggests a first run, with one it names the
// query and points to the unfiltered history.
TEST(HistoryText, EmptyReportsNameTheQueryOnlyWhenGiven) {
  EXPECT_EQ(render_history_text(report(), std::nullopt, std::nullopt),
            "\n  No receipts yet. Try a run first:\n  zelk skill <skill-dir> --json\n  zelk harness <fixture.yaml> "
            "--json\n\n");
  EXPECT_EQ(render_history_text(report(), "deploy now", std::nullopt),
            "\n  No receipts matched deploy now.\n  Try zelk history to see every local run.\n\n");
}

TEST(HistoryText, ReceiptsPendingRunsAndHints) {
  // 23 bytes, cut to the 12 of "sha256:01234". The second receipt's id is already those 12 bytes,
  // so both rows must end in the same text.
  const std::string long_id = "sha256:0123456789abcdef";
  HistoryQueryResult receipts_only = report();
  receipts_only.receipts = {receipt_row(long_id, "deploy", "closed", "verified"),
                            receipt_row("sha256:01234", "lint", "failed", "invalid")};
  EXPECT_EQ(render_history_text(receipts_only, std::nullopt, std::nullopt),
            "\n  history  2 receipt(s)\n\n"
            "  closed  deploy  verified  sha256:01234\n"
            "  failed  lint  invalid  sha256:01234\n"
            "\n  next  zelk history <receipt-id> --json\n");

  HistoryQueryResult both = receipts_only;
  // The row shows this id cut to "rx_run-with-", while the command under it must carry the whole
  // id.
  PendingRun labelled = pending("rx_run-with-a-long-id", "review");
  labelled.step_ids = {"s1"};
  // A label takes the place of its step id: the row shows "Approve deploy" and not "s1".
  labelled.step_labels = {"Approve deploy"};
  // The space forces shell quoting in the suggested command; the receipt directory passed below
  // has one for the same reason.
  labelled.resume_skill_ref = "./skills/my review";
  labelled.selected_runner = "graph";
  // With no label the row falls back to the step id "s2", and with no resume skill the hint is a
  // sentence instead of a command.
  PendingRun bare = pending("gx_short", "gx_short");
  bare.step_ids = {"s2"};
  // With neither label nor step id the column stays empty, which leaves four spaces before the run
  // id in the expected row.
  PendingRun nothing = pending("rx_none", "none");
  both.pending_runs = {labelled, bare, nothing};
  // Pending runs come before receipts. The last line speaks of "the commands above" because one
  // run, `labelled`, has a full command.
  EXPECT_EQ(render_history_text(both, std::nullopt, "../store dir"),
            "\n  history  2 receipt(s), 3 needs_agent\n\n"
            "  *  review  needs_agent  Approve deploy  rx_run-with-\n"
            "     next  zelk skill './skills/my review' --runner graph --receipt-dir '../store dir' --run-id "
            "rx_run-with-a-long-id --answers answers.json\n"
            "  *  gx_short  needs_agent  s2  gx_short\n"
            "     next  write answers.json, then rerun the original skill with --run-id gx_short --answers answers.json\n"
            "  *  none  needs_agent    rx_none\n"
            "     next  write answers.json, then rerun the original skill with --run-id rx_none --answers answers.json\n"
            "  closed  deploy  verified  sha256:01234\n"
            "  failed  lint  invalid  sha256:01234\n"
            "\n  next  write answers.json, then rerun one of the commands above\n");

  // No run here has a resume skill, so the last line must not promise a command above it. The
  // query "x" leaves no trace, as there is a run to show.
  HistoryQueryResult without_refs = report();
  without_refs.pending_runs = {bare};
  EXPECT_EQ(render_history_text(without_refs, "x", std::nullopt),
            "\n  history  0 receipt(s), 1 needs_agent\n\n"
            "  *  gx_short  needs_agent  s2  gx_short\n"
            "     next  write answers.json, then rerun the original skill with --run-id gx_short --answers answers.json\n"
            "\n  next  write answers.json, then rerun the original skill with the shown run id\n");
}

// The limit is 12 bytes, counted in UTF-8 and not in characters.
TEST(HistoryText, ShortIdsNeverSplitACharacter) {
  EXPECT_EQ(short_history_id("sha256:01234"), "sha256:01234");     // exactly 12 bytes
  EXPECT_EQ(short_history_id("sha256:012345"), "sha256:01234");    // 13
  EXPECT_EQ(short_history_id("rx_"), "rx_");
  // Eleven letters put é in the twelfth and thirteenth bytes, so a cut after twelve would keep
  // half of it. The id then stays whole; the cut does not move back to eleven.
  EXPECT_EQ(short_history_id("abcdefghijk\xc3\xa9z"), "abcdefghijk\xc3\xa9z");  // byte 12 continues é
  EXPECT_EQ(short_history_id("abcdefghijkl\xc3\xa9"), "abcdefghijkl");
}

// Pins which unset members become null and which vanish: startedAt, selectedRunner and
// ledgerVerification are written as null, while resumeSkillRef and the verification reason are
// left out. Receipts use snake_case keys and pending runs camelCase, and the text ends in a
// newline.
TEST(HistoryJson, MembersInOrderWithNullsAndLeftOutMembers) {
  HistoryQueryResult r = report();
  HistoryReceipt row = receipt_row("sha256:aa", "deploy", "blocked", "unverified");
  row.artifact_types = {"artifact", "report"};
  r.receipts = {row};
  PendingRun full = pending("rx_a", "review");
  full.started_at = "2026-01-01T09:00:00Z";
  full.resume_skill_ref = "./review";
  full.selected_runner = "graph";
  full.step_ids = {"s1"};
  full.step_labels = {"Approve"};
  PendingRun invalid = pending("rx_b", "rx_b");
  invalid.ledger_verification = LedgerVerification{"invalid", "line 1 is not valid JSON: x"};
  PendingRun unverified = pending("rx_c", "rx_c");
  // Differs from an invalid ledger: with no verification at all the whole member is null, not an
  // object with a status.
  unverified.ledger_verification.reset();
  r.pending_runs = {full, invalid, unverified};
  auto json = render_history_json(r);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({
  "projector_id": "zelk-runtime.local-history.v1",
  "store_label": ".zelk/receipts",
  "receipts": [
    {
      "id": "sha256:aa",
      "receipt_ref": "zelk:receipt:sha256:aa",
      "name": "deploy",
      "status": "blocked",
      "created_at": "2026-01-01T10:00:00Z",
      "harness_id": "deploy",
      "harness_state": "blocked",
      "summary": "done",
      "source_type": "ci",
      "actors": [
        "zelk:principal:local_runtime"
      ],
      "artifact_types": [
        "artifact",
        "report"
      ],
      "verification": {
        "status": "unverified"
      }
    }
  ],
  "pendingRuns": [
    {
      "id": "rx_a",
      "name": "review",
      "kind": "zelk.receipt.v1",
      "status": "paused",
      "startedAt": "2026-01-01T09:00:00Z",
      "resumeSkillRef": "./review",
      "selectedRunner": "graph",
      "stepIds": [
        "s1"
      ],
      "stepLabels": [
        "Approve"
      ],
      "ledgerVerification": {
        "status": "valid"
      }
    },
    {
      "id": "rx_b",
      "name": "rx_b",
      "kind": "zelk.receipt.v1",
      "status": "paused",
      "startedAt": null,
      "selectedRunner": null,
      "stepIds": [],
      "stepLabels": [],
      "ledgerVerification": {
        "status": "invalid",
        "reason": "line 1 is not valid JSON: x"
      }
    },
    {
      "id": "rx_c",
      "name": "rx_c",
      "kind": "zelk.receipt.v1",
      "status": "paused",
      "startedAt": null,
      "selectedRunner": null,
      "stepIds": [],
      "stepLabels": [],
      "ledgerVerification": null
    }
  ]
}
)");
}

// Blank values count as unset, and one variable without the other is an error. "AAAA" decodes to
// three bytes and still yields a verifier, so this step judges the encoding and not the length; "
// _-8 " shows that outer spaces and the URL-safe alphabet are accepted.
TEST(HistoryVerifier, FromTheTwoVerifyVariables) {
  // 32 bytes is the size of an Ed25519 public key, so the "only the key" row can fail for nothing
  // but its blank kid.
  const std::string key = base::base64_encode(std::string(32, '\x07'));
  struct Case {
    const char* name;
    base::Environment::Map env;
    std::string outcome;  // "none", "key" or the error
  } cases[] = {
      {"unset", {}, "none"},
      {"blank values count as unset", {{"ZELK_RECEIPT_VERIFY_KID", "  "}, {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", ""}}, "none"},
      {"only the kid",
       {{"ZELK_RECEIPT_VERIFY_KID", "k"}},
       "ZELK_RECEIPT_VERIFY_KID and ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 must be set together"},
      {"only the key",
       {{"ZELK_RECEIPT_VERIFY_KID", " "}, {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", key}},
       "ZELK_RECEIPT_VERIFY_KID and ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 must be set together"},
      {"not base64",
       {{"ZELK_RECEIPT_VERIFY_KID", "k"}, {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", "*not*"}},
       "ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 is not valid Ed25519 public key material"},
      {"any length", {{"ZELK_RECEIPT_VERIFY_KID", "k"}, {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", "AAAA"}}, "key"},
      {"url-safe", {{"ZELK_RECEIPT_VERIFY_KID", "k"}, {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", " _-8 "}}, "key"},
  };
  for (const auto& c : cases) {
    auto verifier = history_verifier(base::Environment(c.env));
    // Two levels: the outer result tells failure from success, and a success may still hold no
    // verifier, which is the normal case when neither variable is set.
    std::string outcome = !verifier ? verifier.error().message() : (*verifier ? "key" : "none");
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace zelk::workspace
