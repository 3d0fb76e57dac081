// The pointer queue: order, insertion at both ends, removal anywhere (the
// links and the append point stay right) and the null-queue results.
#include <gtest/gtest.h>

#include <vector>

#include "app_queue.h"

namespace {

// Empties the queue while reading it. It stops at the first null from de_queue, so the tests must
// store only non-null pointers to int.
std::vector<int> Drain(AppQueue *q)
{
    std::vector<int> out;
    while (void *p = de_queue(q))
        out.push_back(*static_cast<int *>(p));
    return out;
}

TEST(AppQueue, KeepsOrderAtBothEnds)
{
    int v[4] = {1, 2, 3, 4};
    // A value-initialised AppQueue is already a valid empty queue; no set-up call is needed.
    AppQueue q{};
    EXPECT_EQ(empty_queue(&q), 1);
    EXPECT_EQ(de_queue(&q), nullptr);
    ASSERT_EQ(en_queue(&q, &v[1]), 0);
    ASSERT_EQ(en_queue(&q, &v[2]), 0);
    // Goes in front of 2 and 3, and the append that follows must still land behind 3, giving 1 2 3
    // 4.
    ASSERT_EQ(en_queue_head(&q, &v[0]), 0);
    ASSERT_EQ(en_queue(&q, &v[3]), 0);
    EXPECT_EQ(empty_queue(&q), 0);
    EXPECT_EQ(queue_size(&q), 4);
    EXPECT_EQ(Drain(&q), (std::vector<int>{1, 2, 3, 4}));
    // Emptied, it appends at the head again.
    ASSERT_EQ(en_queue(&q, &v[3]), 0);
    ASSERT_EQ(en_queue_head(&q, &v[2]), 0);
    EXPECT_EQ(Drain(&q), (std::vector<int>{3, 4}));
    EXPECT_EQ(empty_queue(&q), 1);
}

TEST(AppQueue, RemovingAnyNodeKeepsTheRestLinked)
{
    int v[4] = {1, 2, 3, 4};
    // Covers the head, both middle nodes and the tail, each on a fresh queue.
    for (int gone = 0; gone < 4; gone++) {
        AppQueue q{};
        for (int &x : v)
            ASSERT_EQ(en_queue(&q, &x), 0);
        // Follows the links by hand because queue_remove takes the node, not the data pointer.
        AppQueueNode *n = q.head;
        for (int i = 0; i < gone; i++)
            n = n->next;
        ASSERT_EQ(queue_remove(&q, n), 0);
        // Appending after a removal of the last node must follow the new last.
        int five = 5;
        ASSERT_EQ(en_queue(&q, &five), 0);
        // The survivors in their old order, then the appended 5. For gone = 1 that is 1 3 4 5, and
        // the size is again 4 - 1 + 1 = 4.
        std::vector<int> want;
        for (int i = 0; i < 4; i++)
            if (i != gone)
                want.push_back(v[i]);
        want.push_back(5);
        EXPECT_EQ(queue_size(&q), 4) << gone;
        EXPECT_EQ(Drain(&q), want) << gone;
    }
}

TEST(AppQueue, FreeQueueLeavesTheDataAndAnEmptyQueue)
{
    int v[3] = {1, 2, 3};
    AppQueue q{};
    for (int &x : v)
        ASSERT_EQ(en_queue(&q, &x), 0);
    ASSERT_EQ(free_queue(&q), 0);
    EXPECT_EQ(empty_queue(&q), 1);
    EXPECT_EQ(queue_size(&q), 0);
    // Appending again shows that no link to the released nodes is left behind.
    ASSERT_EQ(en_queue(&q, &v[2]), 0);
    EXPECT_EQ(Drain(&q), (std::vector<int>{3}));
    EXPECT_EQ(v[0], 1);
}

TEST(AppQueue, NullQueueAndNode)
{
    int x = 0;
    AppQueue q{};
    EXPECT_EQ(en_queue(nullptr, &x), -1);
    EXPECT_EQ(en_queue_head(nullptr, &x), -1);
    // A null queue gives the same result here as an empty one; empty_queue and queue_size do tell
    // them apart, with -1.
    EXPECT_EQ(de_queue(nullptr), nullptr);
    EXPECT_EQ(empty_queue(nullptr), -1);
    EXPECT_EQ(queue_size(nullptr), -1);
    EXPECT_EQ(queue_remove(nullptr, nullptr), -1);
    EXPECT_EQ(queue_remove(&q, nullptr), -1);
    EXPECT_EQ(free_queue(nullptr), -1);
}

} // namespace
