#pragma once
// The console's reference-fetch commands, relayed to the core: start a fetch from an input
// text, ask for its state, cancel it, and read one of its images as raw bytes.
#include <string_view>
#include <vector>

#include "commands/command.hpp"

namespace vmr {

// The longest input, in Unicode scalar values, counted on the text as given.
inline constexpr size_t kReferenceInputMax = 5000;

// Not blank after trimming white space, and at most 5000 scalar values untrimmed.
bool valid_reference_input(std::string_view input);
// Exactly 32 characters of 0-9 and a-f.
bool valid_fetch_id(std::string_view id);
// 1 to 999 written without leading zeros.
bool valid_image_id(std::string_view id);

// reference_fetch, reference_fetch_status, reference_fetch_cancel, reference_fetch_image
// (console callers only).
std::vector<CommandEntry> reference_commands();

}  // namespace vmr
