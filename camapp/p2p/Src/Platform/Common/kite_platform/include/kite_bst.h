// Binary search tree under the task manager, ordered by a caller-given
// comparison of two records (negative left, zero match, positive right).
#pragma once

struct KiteBstNode {
    void *record;
    KiteBstNode *left;
    KiteBstNode *right;
};

typedef int (*KiteBstCompare)(const void *a, const void *b);
// Visitor result: positive counts the node, negative stops the walk.
typedef int (*KiteBstVisitor)(void *record, int value);
typedef bool (*KiteBstPredicate)(void *record);

KiteBstNode *kite_bst_new_node(void *record);
void kite_bst_free_node(KiteBstNode *node);
// The link that holds the matching node, or where it would be inserted.
KiteBstNode **kite_bst_search(KiteBstNode **root, KiteBstCompare cmp, const void *key);
// Inserts nothing when the key is present. -> 0, -1 duplicate or no memory.
int kite_bst_insert(KiteBstNode **root, KiteBstCompare cmp, void *record);
// Unlinks the node on *link (the record is not freed).
void kite_bst_delete(KiteBstNode **link);
// Pre-order; -> count of visits whose result was positive.
int kite_bst_walkpre(KiteBstNode *node, KiteBstVisitor visit, int value);
// Post-order; frees (free()) every record the predicate picks, with its node.
int kite_bst_walk_purge(KiteBstNode **root, KiteBstPredicate pred);
