// A development identity broker: answers POST /v1/token the way the service
// expects a broker to, with knobs that let tests and demos make it slow, fail,
// hang or misbehave on purpose. It serves loopback only.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "net/http.h"

namespace tolvek::devbroker {

struct Options {
  std::string token;                   // the shared bearer token callers must present
  Duration delay{0};                   // wait this long before answering
  std::int64_t fail_status = 0;        // non-zero: answer this status instead of a token
  bool garbage = false;                // answer 200 with a body that is not JSON
  bool oversize = false;               // answer 200 with valid JSON larger than 1 MiB
  bool hang = false;                   // never answer until shutdown
  std::string token_member = "token";  // "token" or "access_token"
  std::string record_file;             // append each received JSON body as one line
};

// Checks the option combination (one way of misbehaving at a time, a sane
// status, a known token member).
Status CheckOptions(const Options& o);

// The shape of the token request the service sends: exactly the members below,
// with their JSON types; optional members are left out rather than sent empty.
// Returns "" when the body is acceptable, else what is wrong with it.
std::string CheckTokenRequest(const boost::json::value& body);

class Broker {
 public:
  // Opens the record file (if any); fails when it cannot.
  static Result<std::unique_ptr<Broker>> Create(Options opts, std::shared_ptr<const Logger> log);
  ~Broker();

  // The HTTP handler; safe to call from many threads at once.
  void Serve(net::Request& req, net::Response& resp);
  // Whether every answer is immediate (no delay, no hang, no record file), so
  // requests may be served on the I/O threads.
  bool AnswersAtOnce() const;
  // Wakes delayed and hanging requests so that a graceful shutdown can finish.
  void Stop();

 private:
  Broker(Options opts, std::shared_ptr<const Logger> log, int record_fd);
  void Record(std::string_view body);
  // Waits for `d` or until Stop; false when stopped.
  bool Wait(Duration d);
  // Waits until Stop.
  void WaitForStop();

  Options opts_;
  std::shared_ptr<const Logger> log_;
  int record_fd_ = -1;
  Mutex record_mu_;  // one recorded line at a time
  Mutex stop_mu_;
  CondVar stop_cv_;
  bool stopped_ TOLVEK_GUARDED_BY(stop_mu_) = false;
};

}  // namespace tolvek::devbroker
