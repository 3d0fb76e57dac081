// Lists of the P2P stack: TList, a doubly linked list without a lock that does
// not own its data, and KiteList, a locked FIFO of non-null item pointers.
#pragma once
#include <pthread.h>
#include <cstdint>

struct TListNode {
    void *data;
    TListNode *next;
    TListNode *prev;
};

struct TList {
    TListNode *head;
    TListNode *tail;
    int32_t count;
};

TList *tlistNew();
int tlistAppend(TList *list, void *data);
int tlistPrepend(TList *list, void *data);
// index 0 prepends; otherwise puts data before the node at index
// (TERROR_INDEX_BEYOND_END when no node stands there).
int tlistInsert(TList *list, void *data, int index);
TListNode *tlistFind(TList *list, void *data);
int tlistRemoveNode(TList *list, TListNode *node);
int tlistRemove(TList *list, void *data);
void tlistRemoveall(TList *list);
void tlistDestroy(TList *list);
int tlistLength(const TList *list);
TListNode *tlistHead(TList *list);
TListNode *tlistTail(TList *list);
void *tlistAtIndex(TList *list, int index);
int tlistForeach(TList *list, void (*fn)(void *data, void *arg), void *arg);

struct KiteListNode {
    void *item;
    KiteListNode *next;
};

struct KiteList {
    int (*push)(KiteList *list, void *item);  // 0, -1002 null item, -1003 no memory
    void *(*pop)(KiteList *list);            // oldest item or null
    pthread_mutex_t mutex;                   // recursive
    KiteListNode *head;
    KiteListNode *tail;
};

// -> 0 or -1003.
int KiteListNew(KiteList **out);
// Items still queued are not freed.
void KiteListDelete(KiteList *list);
