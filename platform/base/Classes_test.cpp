/*
 * Checks that destruction runs down the ownership tree and that a component deleted alone leaves
 * its owner's list, counting destructor runs through a shared int.
 */
#include "Classes.h"

#include <gtest/gtest.h>

namespace {

struct Probe : TComponent {
  Probe(TComponent* owner, int* destroyed) : TComponent(owner), destroyed_(destroyed) {}
  ~Probe() override { ++*destroyed_; }
  int* destroyed_;
};

TEST(Component, OwnerDestroysWhatItOwns) {
  int destroyed = 0;
  auto* root = new TComponent(nullptr);
  auto* a = new Probe(root, &destroyed);
  a->SetName("Table1");
  new Probe(a, &destroyed);
  new Probe(root, &destroyed);
  EXPECT_EQ(root->ComponentCount(), 2);
  EXPECT_EQ(root->FindComponent("TABLE1"), a);
  delete root;
  // Two probes sit under root and one under a, so 3 shows that the nested one went too.
  EXPECT_EQ(destroyed, 3);
}

TEST(Component, DestroyedAloneLeavesItsOwnersList) {
  int destroyed = 0;
  TComponent root(nullptr);
  auto* a = new Probe(&root, &destroyed);
  delete a;
  EXPECT_EQ(root.ComponentCount(), 0);
  EXPECT_EQ(root.FindComponent("x"), nullptr);
}

}  // namespace
