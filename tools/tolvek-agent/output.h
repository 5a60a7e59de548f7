// What the agent tool prints: one compact JSON object a line on standard
// output, each naming the step it reports ({"step":"attest","status":200}).
// Scripts read these lines; people read them too, so they stay short.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace tolvek::agent {

// A line under construction: Step("attest") begins {"step":"attest" and the
// caller adds members through W(); Emit() closes, writes and flushes it.
class Line {
 public:
  explicit Line(std::string_view step);
  json::Writer& W() { return w_; }
  void Emit();
  // Adds a member whose value is a secret; the line must then end with
  // EmitSecret() and take no further members.
  void SecretMember(std::string_view key, std::string_view secret);
  // Emit() for a line that holds a secret: the text is wiped once written.
  void EmitSecret();

 private:
  json::Writer w_;
};

// {"step":"error","error":<message>} and exit status 1.
int EmitError(std::string_view message);

// Writes one finished line (text without the line feed) and flushes.
void WriteLine(std::string_view text);

}  // namespace tolvek::agent
