// Singly linked list of caller-owned data: node allocation, search, removal.
#include "kiv/list.h"

#include <new>

namespace kiv {

// Returns a one-node list, or nullptr when allocation fails; the data pointer is stored as given
// and none of these functions frees it.
node* list_create(void* data) {
  node* n = new (std::nothrow) node;
  if (n == nullptr) {
    return nullptr;
  }
  n->data = data;
  n->next = nullptr;
  return n;
}

// Links the new node between n and its old successor; a null n or a failed allocation returns
// nullptr and leaves the list unchanged.
node* list_insert_after(node* n, void* data) {
  if (n == nullptr) {
    return nullptr;
  }
  node* added = list_create(data);
  if (added == nullptr) {
    return nullptr;
  }
  added->next = n->next;
  n->next = added;
  return added;
}

// Returns the new head, which the caller must store; on failure nullptr comes back and the old
// head stays valid.
node* list_insert_beginning(node* list, void* data) {
  node* added = list_create(data);
  if (added == nullptr) {
    return nullptr;
  }
  added->next = list;
  return added;
}

// Walks to the tail on every call, so k appends cost O(k^2). With a null list the new node is
// returned unlinked, and the caller must keep it as the head.
node* list_insert_end(node* list, void* data) {
  node* added = list_create(data);
  if (added == nullptr || list == nullptr) {
    return added;
  }
  node* last = list;
  while (last->next != nullptr) {
    last = last->next;
  }
  last->next = added;
  return added;
}

// Takes the head by address so that removing the first node can move it. A node that is not in the
// list is neither unlinked nor deleted.
void list_remove(node** list, node* n) {
  if (list == nullptr || *list == nullptr || n == nullptr) {
    return;
  }
  if (*list == n) {
    *list = n->next;
    delete n;
    return;
  }
  for (node* prev = *list; prev->next != nullptr; prev = prev->next) {
    if (prev->next == n) {
      prev->next = n->next;
      delete n;
      return;
    }
  }
}

// Deletes every node and sets the head to null, so a second call does nothing.
void list_destroy(node** list) {
  if (list == nullptr) {
    return;
  }
  node* n = *list;
  while (n != nullptr) {
    node* next = n->next;
    delete n;
    n = next;
  }
  *list = nullptr;
}

node* list_find_node(node* list, node* n) {
  for (node* it = list; it != nullptr; it = it->next) {
    if (it == n) {
      return it;
    }
  }
  return nullptr;
}

// Compares data pointers, not what they point to, and returns the first match.
node* list_find_by_data(node* list, void* data) {
  for (node* it = list; it != nullptr; it = it->next) {
    if (it->data == data) {
      return it;
    }
  }
  return nullptr;
}

// Removes only the first node holding this pointer; later duplicates remain.
void list_remove_by_data(node** list, void* data) {
  if (list == nullptr) {
    return;
  }
  node* n = list_find_by_data(*list, data);
  if (n != nullptr) {
    list_remove(list, n);
  }
}

// Calls func on each node with arg, in list order, and stops at the first nonzero result; a null
// func finds nothing.
node* list_find(node* list, list_predicate func, void* arg) {
  if (func == nullptr) {
    return nullptr;
  }
  for (node* it = list; it != nullptr; it = it->next) {
    if (func(it, arg) != 0) {
      return it;
    }
  }
  return nullptr;
}

node* listCreateOrInsert(node** list, void* data) {
  if (list == nullptr) {
    return nullptr;
  }
  // An empty list takes the new node as its head; otherwise the node is appended. If allocation
  // fails, a null head stays null.
  if (*list == nullptr) {
    *list = list_create(data);
    return *list;
  }
  return list_insert_end(*list, data);
}

}  // namespace kiv
