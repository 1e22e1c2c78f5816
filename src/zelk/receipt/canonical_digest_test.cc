/*
 * Checks the receipt's id and digests against a second implementation, and pins which members each
 * of them covers. One test writes a receipt as stored JSON, lets a Python script drop members,
 * sort and hash it, and compares the result with the library's functions. The other changes one
 * member at a time and watches which digests move. The script runs as a child process, so
 * /usr/bin/python3 must exist.
 */
#include "zelk/receipt/canonical.h"

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/receipt/receipt_testing.h"
#include "zelk/receipt/receipt_write.h"

namespace zelk::receipt {
namespace {

using testing::full_receipt;
using testing::minimal_receipt;
using testing::text;

// Python's json with sorted keys and hashlib, on the stored text: an
// implementation that shares nothing with ours.
std::string python_digest(const std::string& stored, const char* removed) {
  const std::string script =
      "import sys, json, hashlib\n"
      "d = json.loads(sys.stdin.read())\n"
      "for k in sys.argv[1].split(','):\n"
      "    d.pop(k, None)\n"
      "b = json.dumps(d, sort_keys=True, separators=(',', ':'), ensure_ascii=False).encode('utf-8')\n"
      "print('sha256:' + hashlib.sha256(b).hexdigest(), end='')\n";
  zelk::testing::RunOptions options;
  options.stdin_text = stored;
  auto run = zelk::testing::run_program("/usr/bin/python3", {"-c", script, removed}, options);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

TEST(ReceiptDigests, MatchAnIndependentComputation) {
  for (const Receipt& r : {full_receipt(), minimal_receipt()}) {
    const std::string stored = write_receipt_json(r).value();
    EXPECT_EQ(receipt_content_address(r).value(), python_digest(stored, "signature,digest,metadata,id,lineage"));
    EXPECT_EQ(receipt_body_digest(r).value(), python_digest(stored, "signature,digest,metadata"));
    EXPECT_EQ(full_receipt_digest(r).value(), python_digest(stored, ""));
    auto both = receipt_digests(r).value();
    EXPECT_EQ(both.content_address, receipt_content_address(r).value());
    EXPECT_EQ(both.body_digest, receipt_body_digest(r).value());
    EXPECT_TRUE(base::is_sha256_digest_string(both.content_address));
  }
}

TEST(ReceiptDigests, EachCoversExactlyItsMembers) {
  const Receipt base_receipt = full_receipt();
  struct Case {
    const char* changed;
    void (*change)(Receipt&);
    bool content_changes, body_changes;
  };
  // The two flags are content_changes and body_changes. The id of an act moves both digests
  // although the receipt's own id moves just one, since the cut applies to top-level members.
  const Case cases[] = {
      {"id", [](Receipt& r) { r.id = text("sha256:ff"); }, false, true},
      {"lineage", [](Receipt& r) { r.lineage.reset(); }, false, true},
      {"signature", [](Receipt& r) { r.signature.value = text("sig:other"); }, false, false},
      {"digest", [](Receipt& r) { r.digest = text("sha256:ee"); }, false, false},
      {"metadata", [](Receipt& r) { r.metadata.reset(); }, false, false},
      {"nested member named id", [](Receipt& r) { r.acts[0].id = text("act_2"); }, true, true},
      {"seal", [](Receipt& r) { r.seal.summary = text("other"); }, true, true},
      {"issuer", [](Receipt& r) { r.issuer.kid = text("kid-2"); }, true, true},
  };
  for (const auto& c : cases) {
    Receipt changed = base_receipt;
    c.change(changed);
    // Whole results are compared, errors included: if both sides failed alike they would count as
    // equal, and the EXPECT_NE below would fail.
    EXPECT_EQ(receipt_content_address(changed) != receipt_content_address(base_receipt), c.content_changes) << c.changed;
    EXPECT_EQ(receipt_body_digest(changed) != receipt_body_digest(base_receipt), c.body_changes) << c.changed;
    EXPECT_NE(full_receipt_digest(changed), full_receipt_digest(base_receipt)) << c.changed;
  }
}

}  // namespace
}  // namespace zelk::receipt
