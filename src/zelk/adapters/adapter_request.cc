/*
 * Merges a request's overlay into a copy of its inputs, leaving the request itself unchanged.
 */
#include "zelk/adapters/adapter_request.h"

namespace zelk::adapters {

base::JsonObject overlaid_inputs(const AdapterRequest& request) {
  base::JsonObject values = request.inputs;
  // insert_or_assign replaces a value already there; a plain insert would keep the input's.
  for (const auto& [name, value] : request.input_overlay) values.insert_or_assign(name, value);
  return values;
}

}  // namespace zelk::adapters
