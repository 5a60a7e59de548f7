#include "attest/pem.h"

#include <string_view>

#include "base/encoding.h"

namespace tolvek::attest {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The line starting at `pos` without its line break, and where the next starts.
std::string_view LineAt(std::string_view s, std::size_t pos, std::size_t& next) {
  std::size_t nl = s.find('\n', pos);
  if (nl == std::string_view::npos) {
    next = s.size();
    return s.substr(pos);
  }
  next = nl + 1;
  std::string_view line = s.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Tries one block whose BEGIN line starts at `pos`; on success `end` is where
// the line after its END line starts.
bool TryBlock(std::string_view s, std::size_t pos, PemBlock& out, std::size_t& end) {
  std::size_t next = 0;
  std::string_view begin = TrimRight(LineAt(s, pos, next));
  if (begin.size() < kBegin.size() + kDashes.size() || !begin.ends_with(kDashes)) return false;
  std::string_view label = begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size());

  // Optional RFC 1421 headers: "Name: value" lines, ending at the first line
  // without a colon. Writers usually put a blank line after them, but not all
  // do, so one blank line is skipped when it is there.
  std::size_t body_start = next;
  {
    std::size_t p = next, after = 0;
    bool headers = false;
    while (p < s.size() && LineAt(s, p, after).find(':') != std::string_view::npos) {
      headers = true;
      p = after;
    }
    if (headers && p < s.size() && TrimRight(LineAt(s, p, after)).empty()) p = after;
    body_start = p;
  }

  std::string body;
  body.reserve(s.size() - body_start);  // no reallocation leaves key text behind
  std::size_t p = body_start;
  while (p < s.size()) {
    std::size_t after = 0;
    std::string_view line = TrimRight(LineAt(s, p, after));
    if (line.starts_with(kEnd)) {
      std::string_view rest = line.substr(kEnd.size());
      if (rest.size() != label.size() + kDashes.size() || !rest.starts_with(label) || !rest.ends_with(kDashes)) {
        return false;
      }
      auto der = Base64Decode(body);
      Wipe(body);
      if (!der) return false;
      out.label = std::string(label);
      out.der = SecretBytes(std::move(*der));
      end = after;
      return true;
    }
    for (char c : line) {
      if (!IsSpace(c)) body.push_back(c);
    }
    p = after;
  }
  Wipe(body);
  return false;
}

}  // namespace

bool FirstPemBlock(std::span<const std::uint8_t> text, PemBlock& out) {
  std::string_view s = AsChars(text);
  std::size_t pos = 0, end = 0;
  while ((pos = s.find(kBegin, pos)) != std::string_view::npos) {
    if ((pos == 0 || s[pos - 1] == '\n') && TryBlock(s, pos, out, end)) return true;
    pos += kBegin.size();
  }
  return false;
}

std::vector<PemBlock> AllPemBlocks(std::span<const std::uint8_t> text) {
  std::vector<PemBlock> blocks;
  std::string_view s = AsChars(text);
  std::size_t pos = 0;
  while ((pos = s.find(kBegin, pos)) != std::string_view::npos) {
    PemBlock b;
    std::size_t end = 0;
    if ((pos == 0 || s[pos - 1] == '\n') && TryBlock(s, pos, b, end)) {
      blocks.push_back(std::move(b));
      pos = end;
      continue;
    }
    pos += kBegin.size();
  }
  return blocks;
}

}  // namespace tolvek::attest
