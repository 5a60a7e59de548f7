// A database transaction on one leased connection, with the server's default
// isolation. A transaction still open when it is destroyed is ended by
// dropping its connection: the server then rolls it back.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/postgres/pool.h"

namespace tolvek::state::postgres {

class Transaction : public Querier {
 public:
  // Sends BEGIN on `lease`.
  static Result<std::unique_ptr<Transaction>> Begin(Lease lease, Deadline deadline);
  // Sends BEGIN followed by `then` in one round trip. The pipeline's result
  // holds BEGIN's result first, then those of `then`. The transaction is
  // returned once BEGIN succeeded, also when a statement of `then` failed (the
  // block is then failed and must be rolled back); null when BEGIN failed.
  static std::unique_ptr<Transaction> BeginWith(Lease lease, const std::vector<Statement>& then, Deadline deadline,
                                                PipelineResult& out);
  ~Transaction() override = default;

  Result<PgResult> Exec(std::string_view sql, const std::vector<Param>& params, Deadline deadline) override;
  // Several statements in one call (simple protocol, no parameters).
  Result<PgResult> ExecMulti(std::string_view sql, Deadline deadline);
  // Fails also when the server ended the transaction with a rollback (an
  // earlier statement had failed).
  Status Commit(Deadline deadline);
  // Sends `first` and COMMIT in one round trip. Gives the results of `first`
  // when all of it and the commit succeeded. Otherwise the first error; when
  // a statement of `first` failed, the transaction was rolled back, or its
  // connection dropped.
  Result<std::vector<PgResult>> CommitAfter(const std::vector<Statement>& first, Deadline deadline);
  Status Rollback(Deadline deadline);

 private:
  explicit Transaction(Lease lease) : lease_(std::move(lease)) {}
  Lease lease_;
  bool done_ = false;
};

}  // namespace tolvek::state::postgres
