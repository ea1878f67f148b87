// Several writes in one transaction, each in a savepoint of its own, so that
// a write refused for its values rolls back alone and the others still
// commit together. The loop is the same on both engines; what a failure
// means for the transaction around it is the engine's to say.
//
// Thread safety: one batch runs on one connection, on one thread.
#pragma once

#include <vector>

#include "common/error.hpp"
#include "db/backend.hpp"

namespace quillet::db {

// What became of the transaction after a write failed inside its savepoint.
enum class AfterFailure {
    Contained,  // rolled back to the savepoint: the others go on
    Ended,      // the failure ended the transaction: the others run again in a new one
    Lost,       // lost to a concurrent transaction: all of them run again
};

// The statements of one engine around a batch, on one connection; each
// engine owns its transaction (and rolls it back when it goes unfinished).
class BatchSteps {
public:
    virtual ~BatchSteps() = default;
    // A new transaction for the attempt-th run of the batch (0 first).
    virtual Status begin(int attempt) = 0;
    virtual Status savepoint() = 0;
    virtual Status release() = 0;
    // After a write failed in its savepoint: undoes it where the transaction
    // goes on; an error ends the batch with that error.
    virtual Result<AfterFailure> afterFailure(int attempt) = 0;
    virtual Status commit() = 0;
    // After a failed commit: whether the whole batch may run again.
    virtual bool lostCommit(int attempt) = 0;
    // Ends the open transaction without its changes.
    virtual void rollback() = 0;
    // Before all run again, after a lost race.
    virtual void pause(int /*attempt*/) {}
};

// Runs the writes through steps and session; one outcome per write, in
// order. notBegun, when given, tells that the very first BEGIN failed, so
// nothing of the writes reached the storage.
std::vector<Status> applyInSavepoints(BatchSteps& steps, Session& session, std::vector<WriteFn>& writes,
                                      bool* notBegun = nullptr);

}  // namespace quillet::db
