/*
 * Runs one transaction over a leased connection. Begin or BeginWith opens the block, Exec and
 * ExecMulti run statements inside it, and Commit, CommitAfter or Rollback ends it. Each of those
 * three sets done_, so every later call fails with "transaction already ended" without touching
 * the connection. BeginWith and CommitAfter put BEGIN or COMMIT into the same pipeline as the
 * caller's statements, so opening or committing costs no extra round trip.
 */
#include "state/postgres/transaction.h"

namespace tolvek::state::postgres {

// The Transaction is built before BEGIN so that the lease moves into it. When BEGIN fails, the
// object is marked done and destroyed on return, and the lease goes with it.
Result<std::unique_ptr<Transaction>> Transaction::Begin(Lease lease, Deadline deadline) {
  std::unique_ptr<Transaction> tx(new Transaction(std::move(lease)));
  auto r = tx->lease_->Exec("BEGIN", {}, deadline);
  if (!r) {
    tx->done_ = true;
    return std::unexpected(r.error());
  }
  return tx;
}

// BEGIN is put first, so out.results[0] is BEGIN's result and out.results[i + 1] belongs to
// then[i]. For example, with two statements in then where the second fails, results holds two
// entries (BEGIN and then[0]) and out.error holds then[1]'s error.
std::unique_ptr<Transaction> Transaction::BeginWith(Lease lease, const std::vector<Statement>& then, Deadline deadline,
                                                    PipelineResult& out) {
  std::vector<Statement> all;
  all.reserve(then.size() + 1);
  all.push_back(Statement{"BEGIN", {}});
  all.insert(all.end(), then.begin(), then.end());
  out = lease->Pipeline(all, deadline);
  // No results means BEGIN itself failed, with its error in out.error. No block was opened, and
  // the by-value lease is released on return.
  if (out.results.empty()) return nullptr;  // BEGIN failed: nothing to end
  return std::unique_ptr<Transaction>(new Transaction(std::move(lease)));
}

Result<PgResult> Transaction::Exec(std::string_view sql, const std::vector<Param>& params, Deadline deadline) {
  // The guard keeps statements from running on the lease after the block ended, where each would
  // run outside any transaction.
  if (done_) return Fail("transaction already ended");
  return lease_->Exec(sql, params, deadline);
}

Result<PgResult> Transaction::ExecMulti(std::string_view sql, Deadline deadline) {
  if (done_) return Fail("transaction already ended");
  return lease_->Exec(sql, {}, deadline, /*multi=*/true);
}

Status Transaction::Commit(Deadline deadline) {
  if (done_) return Fail("transaction already ended");
  // done_ is set before COMMIT is sent, so a COMMIT that fails or passes its deadline still ends
  // the transaction and is never sent twice.
  done_ = true;
  auto r = lease_->Exec("COMMIT", {}, deadline);
  if (!r) return std::unexpected(r.error());
  // On a failed block the server answers COMMIT with the tag "ROLLBACK" rather than an error, so
  // the tag decides the outcome.
  if (r->CommandStatus() != "COMMIT") return Fail("commit unexpectedly resulted in rollback");
  return Ok();
}

Result<std::vector<PgResult>> Transaction::CommitAfter(const std::vector<Statement>& first, Deadline deadline) {
  if (done_) return Fail("transaction already ended");
  // With nothing before COMMIT, the pipeline would carry COMMIT alone, so the single-statement
  // Commit is used instead.
  if (first.empty()) {
    if (Status s = Commit(deadline); !s) return std::unexpected(s.error());
    return std::vector<PgResult>{};
  }
  std::vector<Statement> all = first;
  all.push_back(Statement{"COMMIT", {}});
  PipelineResult out = lease_->Pipeline(all, deadline);
  // A full count means every statement and the COMMIT succeeded. For example, three statements
  // give four results; COMMIT's is checked and popped, and three are returned.
  if (out.results.size() == all.size()) {
    done_ = true;
    if (out.results.back().CommandStatus() != "COMMIT") return Fail("commit unexpectedly resulted in rollback");
    out.results.pop_back();
    return std::move(out.results);
  }
  // The fallback text covers a pipeline that stopped early without reporting an error.
  Error err = out.error.value_or(Error("pipeline ended early"));
  // A statement before COMMIT failed: the block is failed and still open. A
  // connection that broke on the way is dropped with its lease, which ends
  // the transaction on the server.
  if (out.results.size() < first.size() && !lease_->Broken() && lease_->InTransaction()) (void)Rollback(deadline);
  // Set here as well because Rollback is skipped when COMMIT itself failed, when the connection
  // broke, or when the block is no longer open.
  done_ = true;
  return std::unexpected(std::move(err));
}

Status Transaction::Rollback(Deadline deadline) {
  if (done_) return Fail("transaction already ended");
  // Marked done before ROLLBACK is sent, so a failed ROLLBACK is not retried through this object.
  done_ = true;
  auto r = lease_->Exec("ROLLBACK", {}, deadline);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

}  // namespace tolvek::state::postgres
