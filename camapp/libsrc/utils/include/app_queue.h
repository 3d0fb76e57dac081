// A small queue of plain pointers (the data is the caller's): nodes linked
// from the head, each knowing the link that points to it, and the address of
// the last node's link for appending. Not locked: callers guard a shared
// queue. A zeroed AppQueue is an empty queue.
#pragma once

struct AppQueueNode {
    void *data;
    AppQueueNode *next;
    AppQueueNode **link; // the previous node's next, or the queue's head
};

struct AppQueue {
    AppQueueNode *head;
    AppQueueNode **tail; // the last node's next (null: &head)
};

// Appends data: 0; -1 for a null queue; errno when the node cannot be
// allocated (logged).
int en_queue(AppQueue *queue, void *data);
// Inserts data at the front: as en_queue.
int en_queue_head(AppQueue *queue, void *data);
// Unlinks the first node and gives its data; null for a null or empty queue.
void *de_queue(AppQueue *queue);
// 1 when empty, 0 when not, -1 for a null queue.
int empty_queue(const AppQueue *queue);
// The number of nodes, or -1 for a null queue.
int queue_size(const AppQueue *queue);
// Unlinks and frees a node of the queue (not its data): 0, or -1 for a null
// queue or node.
int queue_remove(AppQueue *queue, AppQueueNode *node);
// Unlinks and frees every node (not their data): 0, or -1 for a null queue.
int free_queue(AppQueue *queue);
