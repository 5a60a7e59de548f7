// The first PEM block of a text, whatever its label.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/secure.h"

namespace tolvek::attest {

struct PemBlock {
  std::string label;
  SecretBytes der;  // may hold a private key
};

// Scans for "-----BEGIN <label>-----" at the start of a line, then the
// matching "-----END <label>-----"; optional "Name: value" headers before a
// blank line are skipped; the body is standard Base64 with line breaks. A
// malformed block is skipped and the scan goes on after its BEGIN line.
// Returns false when no well-formed block exists.
bool FirstPemBlock(std::span<const std::uint8_t> text, PemBlock& out);
// Every well-formed block in order, by the same rules; text between blocks
// and malformed blocks are skipped.
std::vector<PemBlock> AllPemBlocks(std::span<const std::uint8_t> text);

}  // namespace tolvek::attest
