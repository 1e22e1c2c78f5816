// Receipts for tests: a fully populated one (every record, every optional
// member present, every list non-empty) and a minimal one. No floats, so an
// independent JSON library computes the same canonical bytes. Built in
// receipt_testing.cc, once for every test that uses them.
#pragma once

#include <string>

#include "zelk/receipt/receipt.h"

namespace zelk::receipt::testing {

inline NonEmptyString text(const char* s) { return NonEmptyString::of(s); }
inline DateTimeString when(const char* s) { return DateTimeString::of(s); }

// A reference of kind "receipt" with only its uri.
Reference reference(const char* uri);

// Every record and member of the model present, lists non-empty.
Receipt full_receipt();
// Only the required members; every list empty, every optional absent.
Receipt minimal_receipt();

// The receipt's stored (compact) text and its pretty text; "" when writing fails.
std::string written_compact(const Receipt& r);
std::string written_pretty(const Receipt& r);

}  // namespace zelk::receipt::testing
