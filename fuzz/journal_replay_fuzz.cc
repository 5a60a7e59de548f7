// Arbitrary bytes as a release journal file: opening never crashes, a
// refused file is left as it was, the only repairs are a line feed after a
// good last record or the cut of a last line that has none (so the file ends
// with a line feed and the next record starts a line of its own), and a file
// that opened once opens again to the same records (the repairs of the first
// open are final).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "service/local_release_store.h"
#include "service/store_event.h"

namespace {

// Outlives every static object, so the clean-up at exit can still read it.
char dir_buf[64] = "/tmp/journal-replay-fuzz-XXXXXX";

const std::string& Dir() {
  static const std::string dir = [] {
    if (::mkdtemp(dir_buf) == nullptr) abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir_buf, ec);
    });
    return std::string(dir_buf);
  }();
  return dir;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The records applied by one open, re-encoded; false when the open failed.
bool Open(const std::string& path, std::vector<std::string>& out) {
  using tolvek::service::LocalReleaseStore;
  using tolvek::service::StoreEvent;
  out.clear();
  static const tolvek::Logger quiet([](std::string_view) {});
  std::int64_t applied = 0;
  auto store = LocalReleaseStore::Open(
      path, [&out](const StoreEvent& e) { out.push_back(tolvek::service::EncodeStoreEvent(e)); }, applied,
      nullptr, &quiet);
  if (applied != static_cast<std::int64_t>(out.size())) abort();
  if (!store) return false;
  if (!(*store)->Close()) abort();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = Dir() + "/releases.jsonl";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::vector<std::string> first;
  if (!Open(path, first)) {
    // A refused file is left exactly as it was.
    if (ReadAll(path) != std::string(reinterpret_cast<const char*>(data), size)) abort();
    return 0;
  }
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string repaired = ReadAll(path);
  if (!repaired.empty() && repaired.back() != '\n') abort();
  if (repaired != input + "\n") {
    if (!input.starts_with(repaired)) abort();
    if (input.find('\n', repaired.size()) != std::string::npos) abort();
  }
  std::vector<std::string> second;
  if (!Open(path, second)) abort();
  if (second != first) abort();
  if (ReadAll(path) != repaired) abort();
  return 0;
}
