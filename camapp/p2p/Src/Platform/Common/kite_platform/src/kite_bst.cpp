/*
 * Keeps records given by the caller in an unbalanced search tree whose nodes it allocates itself.
 * Search yields the address of a link rather than a node, so insertion can fill that link and
 * deletion can redirect it without a parent pointer. Both walks recurse, so their stack use grows
 * with the height of the tree.
 */
#include "kite_bst.h"

#include <cstdlib>

KiteBstNode *kite_bst_new_node(void *record)
{
    auto *n = static_cast<KiteBstNode *>(calloc(1, sizeof(KiteBstNode)));
    if (n != nullptr)
        n->record = record;
    return n;
}

void kite_bst_free_node(KiteBstNode *node)
{
    free(node);
}

KiteBstNode **kite_bst_search(KiteBstNode **root, KiteBstCompare cmp, const void *key)
{
    KiteBstNode **link = root;
    while (*link != nullptr) {
        int c = cmp(key, (*link)->record);
        if (c == 0)
            break;
        link = c < 0 ? &(*link)->left : &(*link)->right;
    }
    return link;
}

int kite_bst_insert(KiteBstNode **root, KiteBstCompare cmp, void *record)
{
    KiteBstNode **link = kite_bst_search(root, cmp, record);
    if (*link != nullptr)
        return -1;
    *link = kite_bst_new_node(record);
    return *link == nullptr ? -1 : 0;
}

void kite_bst_delete(KiteBstNode **link)
{
    KiteBstNode *node = *link;
    if (node == nullptr)
        return;
    if (node->left != nullptr && node->right != nullptr) {
        // Take the in-order predecessor's record and remove that node instead.
        KiteBstNode **pred = &node->left;
        while ((*pred)->right != nullptr)
            pred = &(*pred)->right;
        // The predecessor has no right child, so its left child can take its place. With 5 above 3
        // and 8, and 4 to the right of 3, record 4 moves into 5's node and 3 loses its right
        // child.
        KiteBstNode *p = *pred;
        node->record = p->record;
        *pred = p->left;
        kite_bst_free_node(p);
        return;
    }
    *link = node->left != nullptr ? node->left : node->right;
    kite_bst_free_node(node);
}

namespace {
// Returns -1 when the visitor asked to stop.
int walkPre(KiteBstNode *node, KiteBstVisitor visit, int value, int *count)
{
    if (node == nullptr)
        return 0;
    int r = visit(node->record, value);
    if (r < 0)
        return -1;
    if (r > 0)
        (*count)++;
    if (walkPre(node->left, visit, value, count) < 0)
        return -1;
    return walkPre(node->right, visit, value, count);
}
}  // namespace

int kite_bst_walkpre(KiteBstNode *node, KiteBstVisitor visit, int value)
{
    int count = 0;
    walkPre(node, visit, value, &count);
    return count;
}

int kite_bst_walk_purge(KiteBstNode **root, KiteBstPredicate pred)
{
    if (*root == nullptr)
        return 0;
    // Both subtrees go first: deleting this node may pull up a record from below, which by then
    // has already been tested and kept.
    int count = kite_bst_walk_purge(&(*root)->left, pred);
    count += kite_bst_walk_purge(&(*root)->right, pred);
    if (pred((*root)->record)) {
        free((*root)->record);
        kite_bst_delete(root);
        count++;
    }
    return count;
}
