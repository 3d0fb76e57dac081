/*
 * Implements two containers that allocate a small node per entry and store only the caller's
 * pointer. TList links both ways and leaves locking to its callers; its head, tail and count
 * change together in every insertion and removal. KiteList is a queue reached through function
 * pointers that KiteListNew installs, and its own mutex guards head and tail so threads can hand
 * items over.
 */
#include "kite_list.h"

#include <cstdlib>

#include "kite_error.h"
#include "scoped_lock.h"

TList *tlistNew()
{
    return static_cast<TList *>(calloc(1, sizeof(TList)));
}

static TListNode *newNode(void *data)
{
    auto *n = static_cast<TListNode *>(calloc(1, sizeof(TListNode)));
    if (n != nullptr)
        n->data = data;
    return n;
}

int tlistAppend(TList *list, void *data)
{
    if (list == nullptr)
        return TERROR_INVALID_ARG;
    TListNode *n = newNode(data);
    if (n == nullptr)
        return TERROR_NO_MEMORY;
    n->prev = list->tail;
    if (list->tail != nullptr)
        list->tail->next = n;
    else
        list->head = n;
    list->tail = n;
    list->count++;
    return 0;
}

int tlistPrepend(TList *list, void *data)
{
    if (list == nullptr)
        return TERROR_INVALID_ARG;
    TListNode *n = newNode(data);
    if (n == nullptr)
        return TERROR_NO_MEMORY;
    n->next = list->head;
    if (list->head != nullptr)
        list->head->prev = n;
    else
        list->tail = n;
    list->head = n;
    list->count++;
    return 0;
}

int tlistInsert(TList *list, void *data, int index)
{
    if (list == nullptr)
        return TERROR_INVALID_ARG;
    if (index == 0)
        return tlistPrepend(list, data);
    TListNode *at = list->head;
    // With A, B, C, inserting X at 2 gives A, B, X, C. Index 3 walks off the end and is refused,
    // so adding last needs tlistAppend.
    for (int i = 0; at != nullptr && i < index; i++)
        at = at->next;
    if (index < 0 || at == nullptr)
        return TERROR_INDEX_BEYOND_END;
    TListNode *n = newNode(data);
    if (n == nullptr)
        return TERROR_NO_MEMORY;
    n->next = at;
    n->prev = at->prev;
    at->prev->next = n;  // index > 0, so a node stands before it
    at->prev = n;
    list->count++;
    return 0;
}

TListNode *tlistFind(TList *list, void *data)
{
    if (list == nullptr)
        return nullptr;
    // Compares pointers, not contents, and stops at the first match; a pointer stored twice needs
    // two removals.
    for (TListNode *n = list->head; n != nullptr; n = n->next)
        if (n->data == data)
            return n;
    return nullptr;
}

// The node must belong to this list, because head, tail and count are adjusted without checking
// membership. The data stays with the caller.
int tlistRemoveNode(TList *list, TListNode *node)
{
    if (list == nullptr || node == nullptr)
        return TERROR_INVALID_ARG;
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    list->count--;
    free(node);
    return 0;
}

int tlistRemove(TList *list, void *data)
{
    // A null list also ends up here as "not found", since tlistFind returns null for it.
    TListNode *n = tlistFind(list, data);
    return n == nullptr ? TERROR_NOT_FOUND : tlistRemoveNode(list, n);
}

void tlistRemoveall(TList *list)
{
    if (list == nullptr)
        return;
    TListNode *n = list->head;
    while (n != nullptr) {
        // The successor is saved first because the node is gone after free().
        TListNode *next = n->next;
        free(n);
        n = next;
    }
    list->head = list->tail = nullptr;
    list->count = 0;
}

void tlistDestroy(TList *list)
{
    tlistRemoveall(list);
    free(list);
}

int tlistLength(const TList *list)
{
    return list == nullptr ? 0 : list->count;
}

TListNode *tlistHead(TList *list)
{
    return list == nullptr ? nullptr : list->head;
}

TListNode *tlistTail(TList *list)
{
    return list == nullptr ? nullptr : list->tail;
}

void *tlistAtIndex(TList *list, int index)
{
    if (list == nullptr || index < 0)
        return nullptr;
    TListNode *n = list->head;
    for (int i = 0; n != nullptr && i < index; i++)
        n = n->next;
    return n == nullptr ? nullptr : n->data;
}

int tlistForeach(TList *list, void (*fn)(void *data, void *arg), void *arg)
{
    if (list == nullptr || fn == nullptr)
        return TERROR_INVALID_ARG;
    // The next link is read after fn returns, so fn must not remove the node it is being called
    // for.
    for (TListNode *n = list->head; n != nullptr; n = n->next)
        fn(n->data, arg);
    return 0;
}

static int kiteListPush(KiteList *list, void *item)
{
    // Null is refused because pop uses null to say that the queue is empty.
    if (item == nullptr)
        return -1002;
    // The node is built before the mutex is taken, which keeps the allocation out of the locked
    // section.
    auto *n = static_cast<KiteListNode *>(calloc(1, sizeof(KiteListNode)));
    if (n == nullptr)
        return -1003;
    n->item = item;
    pthread_mutex_lock(&list->mutex);
    if (list->tail != nullptr)
        list->tail->next = n;
    else
        list->head = n;
    list->tail = n;
    pthread_mutex_unlock(&list->mutex);
    return 0;
}

static void *kiteListPop(KiteList *list)
{
    pthread_mutex_lock(&list->mutex);
    KiteListNode *n = list->head;
    void *item = nullptr;
    if (n != nullptr) {
        list->head = n->next;
        // When the last node leaves, tail must be cleared too, or the next push would link onto
        // freed memory.
        if (list->head == nullptr)
            list->tail = nullptr;
        item = n->item;
        free(n);
    }
    pthread_mutex_unlock(&list->mutex);
    return item;
}

int KiteListNew(KiteList **out)
{
    auto *list = static_cast<KiteList *>(calloc(1, sizeof(KiteList)));
    if (list == nullptr)
        return -1003;
    InitRecursiveMutex(&list->mutex);
    list->push = kiteListPush;
    list->pop = kiteListPop;
    *out = list;
    return 0;
}

// No other thread may still use the list here, as the mutex goes with it. Drain it with pop first
// if the items matter.
void KiteListDelete(KiteList *list)
{
    if (list == nullptr)
        return;
    pthread_mutex_destroy(&list->mutex);
    free(list);
}
