// tolvek-agent: plays the workload side of an attestation-gated release for
// development, the demo and end-to-end runs, and serves as the reference for
// agent authors. It builds sample evidence that binds the release nonce and a
// fresh ephemeral X25519 key, presents it, checks the response signature and
// opens the sealed token.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "net/http.h"

namespace {

constexpr const char* kUsage =
    "usage: tolvek-agent <command> [flags]\n"
    "\n"
    "commands:\n"
    "  keygen   write dev sample-signing and response-signing key pairs and reference values\n"
    "  attest   present sample evidence for a release and open the sealed token\n"
    "  renew    re-attest a renewal: fetch a challenge, present new evidence, open the new token\n"
    "\n"
    "Run tolvek-agent <command> -h for the flags of a command.\n";

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // libcurl's global set-up must happen before any thread exists.
  tolvek::net::GlobalInit();

  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string cmd = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (cmd == "keygen") return tolvek::agent::Keygen(args);
  if (cmd == "attest") return tolvek::agent::Attest(args);
  if (cmd == "renew") return tolvek::agent::Renew(args);
  if (cmd == "-h" || cmd == "-help" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stderr);
    return 0;
  }
  std::fprintf(stderr, "tolvek-agent: unknown command %s\n\n%s", cmd.c_str(), kUsage);
  return 2;
}
