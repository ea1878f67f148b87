// Sort jobs on both engines: one job under way per user, conditional state
// changes, and a message's record committed with the job's position, kept
// across a reopening.
#include <gtest/gtest.h>

#include "db/database.hpp"
#include "db/store_fixture.hpp"

namespace quillet::db {
namespace {

class SortJobs : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Engines, SortJobs, kEngines, engineName);

SortJob counted(std::uint64_t userID, std::string folder, std::string uids, std::int64_t total) {
    SortJob j;
    j.UserID = userID;
    j.Folder = std::move(folder);
    j.UIDs = std::move(uids);
    j.Total = total;
    j.UIDValidity = 77;
    return j;
}

// The value, or a failure of the test with the error.
template <class T>
T ok(Result<T> r) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : T{};
}

ProcessedEmail recordOf(std::uint64_t userID, std::uint32_t uid) {
    ProcessedEmail e;
    e.UserID = userID;
    e.MessageID = "<m" + std::to_string(uid) + "@x.test>";
    e.UID = uid;
    e.ClassifiedFolder = "Other";
    e.ConfidenceScore = 70;
    e.Moved = true;
    return e;
}

TEST_P(SortJobs, OneJobUnderWayPerUserAndOnlyItsOwnerChangesIt) {
    auto db = open();
    ASSERT_TRUE(db);
    auto ann = db->CreateUser("ann@example.test");
    auto bob = db->CreateUser("bob@example.test");
    ASSERT_TRUE(ann && bob);

    SortJob a = counted(ann->ID, "INBOX", "1:3", 3);
    ASSERT_TRUE(ok(db->PrepareSortJob(a)));
    EXPECT_NE(a.ID, 0u);
    EXPECT_EQ(a.State, SortJobState::Counted);
    // Counting again replaces a counted job.
    SortJob again = counted(ann->ID, "Archive", "4,6", 2);
    ASSERT_TRUE(ok(db->PrepareSortJob(again)));
    EXPECT_EQ(again.Folder, "Archive");
    EXPECT_EQ(again.UIDs, "4,6");

    // Another user cannot move ann's job, whatever id it names.
    EXPECT_FALSE(ok(db->SetSortJobState(bob->ID, again.ID, SortJobState::Counted, SortJobState::Running)));
    ASSERT_TRUE(ok(db->SetSortJobState(ann->ID, again.ID, SortJobState::Counted, SortJobState::Running)));
    // Started twice (two clicks): only the first one.
    EXPECT_FALSE(ok(db->SetSortJobState(ann->ID, again.ID, SortJobState::Counted, SortJobState::Running)));

    // While it runs or is paused, no other job of ann's is written.
    for (SortJobState under : {SortJobState::Running, SortJobState::Paused}) {
        if (under == SortJobState::Paused) {
            ASSERT_TRUE(ok(db->SetSortJobState(ann->ID, again.ID, SortJobState::Running, SortJobState::Paused)));
        }
        SortJob second = counted(ann->ID, "INBOX", "1:9", 9);
        EXPECT_FALSE(ok(db->PrepareSortJob(second))) << sortJobStateName(under);
        auto stored = db->GetSortJob(ann->ID);
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->Folder, "Archive");
        EXPECT_EQ((*stored)->State, under);
    }
    // Bob's own job is his own row.
    SortJob b = counted(bob->ID, "INBOX", "1", 1);
    EXPECT_TRUE(ok(db->PrepareSortJob(b)));
    auto paused = db->GetSortJobs(SortJobState::Paused);
    ASSERT_TRUE(paused);
    ASSERT_EQ(paused->size(), 1u);
    EXPECT_EQ(paused->front().UserID, ann->ID);

    // A mailbox disconnected takes its job with it.
    ASSERT_TRUE(db->deleteMailbox(ann->ID, /*deleteRecords=*/false));
    EXPECT_FALSE(ok(db->GetSortJob(ann->ID)).has_value());
}

TEST_P(SortJobs, RecordAndPositionCommitTogetherAndSurviveAReopening) {
    std::uint64_t userID = 0;
    {
        auto db = open();
        ASSERT_TRUE(db);
        auto ann = db->CreateUser("ann@example.test");
        ASSERT_TRUE(ann);
        userID = ann->ID;
        SortJob j = counted(userID, "INBOX", "2:5", 4);
        ASSERT_TRUE(ok(db->PrepareSortJob(j)));
        ASSERT_TRUE(ok(db->SetSortJobState(userID, j.ID, SortJobState::Counted, SortJobState::Running)));
        ProcessedEmail r2 = recordOf(userID, 2);
        ASSERT_TRUE(db->RecordSortStep(j, 2, SortStep::Sorted, &r2));
        ASSERT_TRUE(db->RecordSortStep(j, 3, SortStep::Skipped, nullptr));
        // The same message noted again (a retried commit) moves nothing.
        ASSERT_TRUE(db->RecordSortStep(j, 3, SortStep::Skipped, nullptr));
        ASSERT_TRUE(ok(db->SetSortJobState(userID, j.ID, SortJobState::Running, SortJobState::Paused)));
    }
    auto db = open();
    ASSERT_TRUE(db);
    auto j = db->GetSortJob(userID);
    ASSERT_TRUE(j && *j);
    EXPECT_EQ((*j)->State, SortJobState::Paused);
    EXPECT_EQ((*j)->LastUID, 3u);
    EXPECT_EQ((*j)->Done, 2);
    EXPECT_EQ((*j)->Sorted, 1);
    EXPECT_EQ((*j)->Skipped, 1);
    EXPECT_EQ((*j)->Total, 4);
    EXPECT_EQ((*j)->UIDValidity, 77u);
    EXPECT_EQ(ok(db->GetTotalProcessed(userID)), 1) << "one record, for the message sorted";
}

}  // namespace
}  // namespace quillet::db
