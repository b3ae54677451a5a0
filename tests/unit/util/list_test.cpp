/*
 * Exercises a singly linked list whose nodes carry untyped data pointers: creation, insertion at
 * the front, at the end or after a given node, removal by node or by data, lookup by node, by data
 * or by predicate, and destruction through the head's address. The contents helper walks the next
 * links to compare order. The data are addresses of static ints, so identity means the same
 * address rather than the same value.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kiv/list.h"

namespace {

using kiv::node;

// Static storage keeps these addresses valid for every test; they are compared by address.
int v1 = 1, v2 = 2, v3 = 3, v4 = 4;

// Follows next from the head until null; an empty list gives an empty vector.
std::vector<void*> contents(node* list) {
  std::vector<void*> out;
  for (node* n = list; n != nullptr; n = n->next) {
    out.push_back(n->data);
  }
  return out;
}

// A three-node list 1, 2, 3 freed at the end of each test.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    head = kiv::list_create(&v1);
    ASSERT_NE(head, nullptr);
    ASSERT_NE(kiv::list_insert_end(head, &v2), nullptr);
    ASSERT_NE(kiv::list_insert_end(head, &v3), nullptr);
  }
  void TearDown() override {
    // destroy takes the head's address so it can set the head to null, which this check confirms.
    kiv::list_destroy(&head);
    EXPECT_EQ(head, nullptr);
  }
  node* head = nullptr;
};

TEST(List, CreateGivesOneNodeAndEndInsertOnEmptyListReturnsALoneNode) {
  node* one = kiv::list_create(&v1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->data, &v1);
  EXPECT_EQ(one->next, nullptr);
  kiv::list_destroy(&one);

  node* lone = kiv::list_insert_end(nullptr, &v2);
  ASSERT_NE(lone, nullptr);
  EXPECT_EQ(contents(lone), (std::vector<void*>{&v2}));
  kiv::list_destroy(&lone);
  // Destroying a list whose head is already null does nothing.
  kiv::list_destroy(&lone);  // an empty list stays empty
  EXPECT_EQ(lone, nullptr);
}

TEST_F(ListTest, InsertionsPlaceNodesWhereAsked) {
  EXPECT_EQ(contents(head), (std::vector<void*>{&v1, &v2, &v3}));
  // insert_beginning returns the new head, which the caller must store.
  head = kiv::list_insert_beginning(head, &v4);
  EXPECT_EQ(contents(head), (std::vector<void*>{&v4, &v1, &v2, &v3}));
  // Inserting after the v1 node places v4 between v1 and v2; the same data pointer may appear in
  // the list twice.
  node* after = kiv::list_insert_after(head->next, &v4);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(contents(head), (std::vector<void*>{&v4, &v1, &v4, &v2, &v3}));
  // A null node gets nothing inserted and null back.
  EXPECT_EQ(kiv::list_insert_after(nullptr, &v1), nullptr);
}

TEST_F(ListTest, RemovingTheFirstNodeMakesTheSecondFirst) {
  node* second = head->next;
  // Passing the head's address lets remove move the head to the second node.
  kiv::list_remove(&head, head);
  EXPECT_EQ(head, second);
  EXPECT_EQ(contents(head), (std::vector<void*>{&v2, &v3}));
}

TEST_F(ListTest, RemovingMiddleAndLastNodesRelinks) {
  kiv::list_remove(&head, head->next);
  EXPECT_EQ(contents(head), (std::vector<void*>{&v1, &v3}));
  kiv::list_remove(&head, head->next);
  EXPECT_EQ(contents(head), (std::vector<void*>{&v1}));
  EXPECT_EQ(head->next, nullptr);
}

TEST_F(ListTest, RemovingANodeOfAnotherListChangesNothing) {
  node* other = kiv::list_create(&v2);
  // A node that is not in the list leaves it unchanged; other is still a separate list and is
  // destroyed here.
  kiv::list_remove(&head, other);
  EXPECT_EQ(contents(head), (std::vector<void*>{&v1, &v2, &v3}));
  EXPECT_EQ(kiv::list_find_node(head, other), nullptr);
  kiv::list_remove(&head, nullptr);
  EXPECT_EQ(contents(head), (std::vector<void*>{&v1, &v2, &v3}));
  kiv::list_destroy(&other);
}

TEST_F(ListTest, FindsByNodeByDataAndByPredicate) {
  node* second = head->next;
  EXPECT_EQ(kiv::list_find_node(head, second), second);
  // The match is on the pointer &v3, which is carried by the third node.
  EXPECT_EQ(kiv::list_find_by_data(head, &v3), second->next);
  EXPECT_EQ(kiv::list_find_by_data(head, &v4), nullptr);

  // The predicate returns nonzero for a match and receives the caller's argument unchanged.
  auto is_value = [](node* n, void* arg) -> int {
    return *static_cast<int*>(n->data) == *static_cast<int*>(arg) ? 1 : 0;
  };
  int wanted = 2;
  EXPECT_EQ(kiv::list_find(head, is_value, &wanted), second);
  wanted = 9;
  EXPECT_EQ(kiv::list_find(head, is_value, &wanted), nullptr);
  EXPECT_EQ(kiv::list_find(nullptr, is_value, &wanted), nullptr);
}

TEST_F(ListTest, RemoveByDataTakesOnlyTheFirstCarrier) {
  kiv::list_insert_end(head, &v1);
  // Only the front node carrying v1 is removed; the v1 appended at the tail stays.
  kiv::list_remove_by_data(&head, &v1);
  EXPECT_EQ(contents(head), (std::vector<void*>{&v2, &v3, &v1}));
  kiv::list_remove_by_data(&head, &v4);  // absent: nothing happens
  EXPECT_EQ(contents(head), (std::vector<void*>{&v2, &v3, &v1}));
}

TEST(List, CreateOrInsertStartsAndExtendsAList) {
  node* head = nullptr;
  // The first call creates the list and stores its head; later calls append to the end.
  ASSERT_NE(kiv::listCreateOrInsert(&head, &v1), nullptr);
  ASSERT_NE(head, nullptr);
  kiv::listCreateOrInsert(&head, &v2);
  kiv::listCreateOrInsert(&head, &v3);
  EXPECT_EQ(contents(head), (std::vector<void*>{&v1, &v2, &v3}));
  kiv::list_destroy(&head);
}

TEST(List, DataIsNeverFreedByTheList) {
  // Heap data survives removal and destruction; the caller frees it.
  int* owned = new int(7);
  node* head = kiv::list_create(owned);
  // Destroying the list frees the nodes but not the data, so owned is still readable.
  kiv::list_destroy(&head);
  EXPECT_EQ(*owned, 7);
  delete owned;
}

}  // namespace
