// What each entry a served mount holds costs the program: its entry stays small, what only some
// entries need (a rewritten file's text) kept apart. The memory measured per entry held, and after the
// mounts end, is in bench/served_memory_bench.cpp.
#include "served/state.hpp"

#include <gtest/gtest.h>

using tolvet::platform::serving::Node;

TEST(ServedMemory, AnEntryHeldStaysSmall) {
  // Two thirds of what an entry held with its attributes kept whole (376 bytes).
  EXPECT_LE(sizeof(Node), 320u);
  EXPECT_LT(sizeof(Node::Seen), sizeof(struct stat));
}
