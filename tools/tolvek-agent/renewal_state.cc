/*
 * Writes and reads the renewal state file. SaveRenewalState lays out the header and three named
 * lines, with the private key as lowercase hex. LoadRenewalState reads them back in that same
 * fixed order, decodes the key and derives its X25519 public key. Item consumes one line whatever
 * that line holds, so reordered or extra lines before the key fail.
 */
#include "renewal_state.h"

#include <optional>
#include <string_view>

#include "attest/seal.h"
#include "base/file_read.h"
#include "base/new_file.h"

namespace tolvek::agent {
namespace {

// The first line must match this exactly; any other version line is refused.
constexpr std::string_view kHeader = "tolvek-agent renewal v1";

// The value of the line "<name> <value>" that starts at `text`, advancing
// past it; nullopt when the line has another name.
std::optional<std::string_view> Item(std::string_view& text, std::string_view name) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // When the last line has no line feed, it is taken whole and text becomes empty.
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  // "renewalId ab" with name "renewalId" yields "ab". "renewalIdX ab" fails on the character after
  // the name, and a bare "renewalId" fails on length.
  if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ' ') return std::nullopt;
  return line.substr(name.size() + 1);
}

}  // namespace

Status SaveRenewalState(const std::string& path, const std::string& renewal_id, const Time& renew_until,
                        const SecretBytes& private_key) {
  const std::string until = renew_until.UTC().Format();
  // Sized once, so that no reallocation leaves a copy of the key behind.
  SecretBytes text(kHeader.size() + renewal_id.size() + until.size() + private_key.size() * 2 + 64);
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    for (char c : s) text.data()[n++] = static_cast<std::uint8_t>(c);
  };
  put(kHeader);
  put("\nrenewalId ");
  put(renewal_id);
  put("\nrenewUntil ");
  put(until);
  put("\nephemeralKey ");
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < private_key.size(); ++i) {
    // Lowercase hex matches the only digits LoadRenewalState accepts.
    text.data()[n++] = static_cast<std::uint8_t>(kHex[private_key.data()[i] >> 4]);
    text.data()[n++] = static_cast<std::uint8_t>(kHex[private_key.data()[i] & 0xF]);
  }
  put("\n");
  // Only the n bytes actually written go to the file, not the unused slack.
  return WriteNewFile(path, std::span<const std::uint8_t>(text.data(), n), 0600);
}

Result<RenewalState> LoadRenewalState(const std::string& path) {
  auto content = ReadSecretFile(path);
  if (!content) return std::unexpected(content.error());
  std::string_view text = AsChars(content->span());
  auto bad = [&path](std::string_view what) {
    return Fail(path + ": not a renewal state file (" + std::string(what) + ")");
  };
  const std::size_t end = text.find('\n');
  if (text.substr(0, end) != kHeader) return bad("first line");
  text = text.substr(end + 1);
  auto id = Item(text, "renewalId");
  if (!id || id->empty()) return bad("renewalId");
  auto until_text = Item(text, "renewUntil");
  if (!until_text) return bad("renewUntil");
  auto until = ParseTime(*until_text);
  if (!until) return bad("renewUntil");
  auto key_hex = Item(text, "ephemeralKey");
  // 64 hex digits decode to the 32-byte private key.
  if (!key_hex || key_hex->size() != 64) return bad("ephemeralKey");
  SecretBytes key(32);
  for (std::size_t i = 0; i < 32; ++i) {
    // Only lowercase digits are accepted, so a key rewritten in uppercase is refused.
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    const int hi = nibble((*key_hex)[2 * i]), lo = nibble((*key_hex)[2 * i + 1]);
    if (hi < 0 || lo < 0) return bad("ephemeralKey");
    key.data()[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  // The public key is derived here rather than stored, so it always matches the private key.
  auto pub = attest::X25519PublicKey(key.span());
  if (!pub) return Fail(path + ": " + pub.error().Message());
  RenewalState st;
  st.renewal_id = std::string(*id);
  st.renew_until = *until;
  st.private_key = std::move(key);
  st.public_key = std::move(*pub);
  return st;
}

}  // namespace tolvek::agent
