// Reason words: each enumerator has its own word and reads back from it, and a
// verifier's error maps to the word it carries anywhere in its chain.
#include "service/reason.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "attest/error.h"

namespace tolvek::service {
namespace {

TEST(Reason, WordsRoundTrip) {
  std::set<std::string_view> seen;
  // Walks every enumerator by index from 0 to kReasonCount - 1, so the count must cover the whole
  // enum; each word has to be new to the set and has to parse back to the enumerator it came from.
  for (std::size_t i = 0; i < kReasonCount; ++i) {
    const Reason r = static_cast<Reason>(i);
    EXPECT_TRUE(seen.insert(Word(r)).second) << Word(r);
    EXPECT_EQ(ParseReason(Word(r)), r) << Word(r);
  }
  // The words mix hyphens and underscores, so these three pin the exact spellings; "rate_limited"
  // among the bad inputs shows that parsing does not accept the other separator.
  EXPECT_EQ(Word(Reason::kRateLimited), "rate-limited");
  EXPECT_EQ(Word(Reason::kAttestationFailed), "attestation_failed");
  EXPECT_EQ(Word(Reason::kVerifierUnavailable), "verifier-unavailable");
  // Parsing is exact: empty text, a capital letter, a trailing space, the wrong separator and
  // unknown words all give no value.
  for (std::string_view bad : {"", "Binding", "binding ", "rate_limited", "zzz", "a"}) {
    EXPECT_FALSE(ParseReason(bad).has_value()) << bad;
  }
}

TEST(Reason, OfAnError) {
  struct Case {
    const char* name;
    Error err;
    Reason want;
  };
  // The word is found through two layers of Wrap, and kError comes back both for an error with no
  // word and for one whose word the service has no enumerator for.
  const Case cases[] = {
      {"attestation error", attest::MakeError(attest::kSvn, "svn 2 < minSvn 3"), Reason::kSvn},
      {"wrapped twice", Error::Wrap("outer", Error::Wrap("inner", attest::MakeError(attest::kNonce, "nonce mismatch"))),
       Reason::kNonce},
      {"unavailable", attest::MakeError(attest::kVerifierUnavailable, "attestation service status 502"),
       Reason::kVerifierUnavailable},
      {"no word", Error("boom"), Reason::kError},
      {"a word this service does not know", Error::WithReason("novel", "x"), Reason::kError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReasonOf(c.err), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tolvek::service
