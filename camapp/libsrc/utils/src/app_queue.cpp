/*
 * A linked queue of caller-owned pointers in which each node's link holds the address of the
 * pointer that leads to it, either head or the previous node's next. That lets insertion at both
 * ends and removal anywhere work without a search. The queue's tail is the address of the last
 * next pointer, so appending needs no walk either.
 */
#include "app_queue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app_log.h"

namespace {

// A null tail, as in a zeroed queue, stands for the address of head.
AppQueueNode **Tail(AppQueue *q) { return q->tail != nullptr ? q->tail : &q->head; }

// Links a new node holding data in at *at (the head or the last node's next).
int LinkAt(AppQueue *q, AppQueueNode **at, void *data)
{
    auto *n = static_cast<AppQueueNode *>(malloc(sizeof(AppQueueNode)));
    if (n == nullptr) {
        int err = errno;
        __android_log_print(6, "app_queue", "malloc failed, errno: %d (%s)", err, strerror(err));
        return err;
    }
    // True also for a head insertion into an empty queue, where the tail must move too.
    bool last = at == Tail(q);
    n->data = data;
    n->next = *at;
    n->link = at;
    if (n->next != nullptr)
        n->next->link = &n->next;
    *at = n;
    if (last)
        q->tail = &n->next;
    return 0;
}

} // namespace

int en_queue(AppQueue *queue, void *data) { return queue == nullptr ? -1 : LinkAt(queue, Tail(queue), data); }

int en_queue_head(AppQueue *queue, void *data) { return queue == nullptr ? -1 : LinkAt(queue, &queue->head, data); }

// Null means an empty queue, but also a node that was stored with null data.
void *de_queue(AppQueue *queue)
{
    if (queue == nullptr || queue->head == nullptr)
        return nullptr;
    void *data = queue->head->data;
    queue_remove(queue, queue->head);
    return data;
}

int empty_queue(const AppQueue *queue) { return queue == nullptr ? -1 : queue->head == nullptr ? 1 : 0; }

int queue_size(const AppQueue *queue)
{
    if (queue == nullptr)
        return -1;
    int n = 0;
    for (const AppQueueNode *p = queue->head; p != nullptr; p = p->next)
        n++;
    return n;
}

// The node must belong to this queue; it is freed, its data is not. Removing the only node sets
// tail back to the address of head.
int queue_remove(AppQueue *queue, AppQueueNode *node)
{
    if (queue == nullptr || node == nullptr)
        return -1;
    *node->link = node->next;
    if (node->next != nullptr)
        node->next->link = node->link;
    else
        queue->tail = node->link;
    free(node);
    return 0;
}

int free_queue(AppQueue *queue)
{
    if (queue == nullptr)
        return -1;
    while (queue->head != nullptr)
        queue_remove(queue, queue->head);
    return 0;
}
