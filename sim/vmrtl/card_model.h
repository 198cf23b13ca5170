// The virtual card's command interpreter: decodes a command block from its own table of
// command layouts, checks the access rules, runs the command on the card's state and
// builds the response words.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace vmrtl {

enum class ModelResult { Done, StateError };

// Runs the command block `cmd` (total words, frame already checked) on card `card` whose
// files are in `dir`. On Done, *resp holds the response data words (without the count
// and status words) and *status the card status; the state is saved only when status is 0.
ModelResult RunCardCommand(const std::string& dir, int card, const uint16_t* cmd, uint32_t total,
                           std::vector<uint16_t>* resp, uint16_t* status);

}  // namespace vmrtl
