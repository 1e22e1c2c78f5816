// International domain names for URL hosts: one label at a time through
// libidn2, which is loaded on first use like libcurl so that commands without
// HTTP never load it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::adapters {

// The ASCII form of one domain label under UTS #46 non-transitional
// processing (mapping, normalisation, Punycode), or nothing when the label is
// refused or libidn2 cannot be loaded.
std::optional<std::string> idna_label_to_ascii(std::string_view label);

}  // namespace zelk::adapters
