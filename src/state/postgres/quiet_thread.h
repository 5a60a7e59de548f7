// Threads of the backend run with every signal blocked: they may start before
// the process picks the thread that waits for SIGINT and SIGTERM, and a stop
// request must never land on (and, unhandled, end the process from) one of
// them.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace tolvek::state::postgres {

template <class F>
std::thread QuietThread(F&& f) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  std::thread t(std::forward<F>(f));  // inherits the blocked mask
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace tolvek::state::postgres
