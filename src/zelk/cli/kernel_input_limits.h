// The structural limits `kernel eval` holds its input to before any typed
// decoding, so oversized or deeply nested documents are refused cheaply and
// without recursion, and the pre-check of the operation name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "zelk/base/json_content.h"

namespace zelk::cli {

inline constexpr size_t kKernelInputMaxBytes = 1048576;
inline constexpr size_t kKernelInputMaxNodes = 20000;
inline constexpr size_t kKernelInputMaxDepth = 64;
inline constexpr size_t kKernelInputMaxStringBytes = 65536;
inline constexpr size_t kKernelInputMaxArrayItems = 4096;
inline constexpr size_t kKernelInputMaxObjectFields = 512;
inline constexpr size_t kKernelInputMaxKeyBytes = 1024;

// "kernel eval input exceeds 1048576 bytes".
std::string kernel_input_size_message();

// The first limit the document breaks, as its message, or nothing. Objects are
// judged as the system's JSON value holds them (one member per key, keys in
// byte order); the walk keeps its own stack, last child first.
std::optional<std::string> check_kernel_input_limits(const base::JsonContent& document);

// "unsupported kernel input kind '<kind>'" when the document (or its "input"
// object) has a string "kind" naming no operation; nothing otherwise.
std::optional<std::string> check_kernel_input_kind(const base::JsonContent& document);

}  // namespace zelk::cli
