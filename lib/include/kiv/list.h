// Minimal singly linked list of untyped, pointer-sized data.
//
// A list is known by its first node; an empty list is a null first node. The
// operations allocate and free the nodes only: the data a node carries belongs
// to the caller and is never freed here. No operation takes a lock; every user
// guards its list with its own mutex.
#pragma once

namespace kiv {

struct node {
  void* data;
  node* next;
};

// Predicate for list_find: non-zero selects the node.
using list_predicate = int (*)(node* n, void* arg);

// A new one-node list; null when memory is short.
node* list_create(void* data);
// A new node placed right after the given node (null when n is null or memory is short).
node* list_insert_after(node* n, void* data);
// A new node whose next is the given first node; the caller keeps it as the new first node.
node* list_insert_beginning(node* list, void* data);
// A new node appended after the last node. With a null first node the new
// node is only returned: the caller keeps it as its list.
node* list_insert_end(node* list, void* data);
// Unlinks and frees n; updates *list when n was the first node. Nothing
// happens when n is not in the list.
void list_remove(node** list, node* n);
// Removes every node; *list ends null.
void list_destroy(node** list);
// n when it is in the list, else null.
node* list_find_node(node* list, node* n);
// The first node carrying data, else null.
node* list_find_by_data(node* list, void* data);
// Removes the first node carrying data.
void list_remove_by_data(node** list, void* data);
// The first node for which func returns non-zero, else null.
node* list_find(node* list, list_predicate func, void* arg);
// Appends a node, creating the list when *list is null. Returns the new node
// (null when memory is short).
node* listCreateOrInsert(node** list, void* data);

}  // namespace kiv
