// What each entry a served mount holds costs the program: its entry stays small, what only some
// entries need (a rewritten file's text) kept apart. The memory measured per entry held, and after the
// mounts end, is in bench/served_memory_bench.cpp.
#include "served/state.hpp"

#include <gtest/gtest.h>

#include <string>

using tolvet::platform::serving::Node;
using tolvet::platform::serving::Short;

TEST(ServedMemory, AnEntryHeldStaysSmall) {
  // With its shared count, 216 bytes: a block of 224 of the heap (376 bytes once, with its attributes
  // kept whole, then 288 with its names and handle held apart).
  EXPECT_LE(sizeof(Node), 200u);
  EXPECT_LT(sizeof(Node::Seen), sizeof(struct stat));
  EXPECT_EQ(sizeof(Short), 24u);
}

TEST(ServedMemory, AShortStringIsHeldInPlaceUpToItsMostAndWholeBeyond) {
  const struct {
    std::size_t size;
    bool in_place;
  } cases[] = {{0, true}, {1, true}, {15, true}, {22, true}, {23, true}, {24, false}, {31, false}, {255, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string text;
    for (std::size_t i = 0; i < c.size; ++i) text += static_cast<char>('a' + i % 26);
    const Short held(text);
    EXPECT_EQ(held.view(), text);
    EXPECT_EQ(held.size(), c.size);
    EXPECT_EQ(held.empty(), c.size == 0);
    EXPECT_STREQ(held.c_str(), text.c_str());
    const char* at = held.c_str();
    const auto* self = reinterpret_cast<const char*>(&held);
    EXPECT_EQ(at >= self && at < self + sizeof held, c.in_place);
    // Copied and given again, by another and by a part of itself.
    Short copy = held;
    EXPECT_EQ(copy.view(), text);
    EXPECT_NE(copy.c_str(), held.c_str());
    copy = copy.view().substr(c.size / 2);
    EXPECT_EQ(copy.view(), text.substr(c.size / 2));
    EXPECT_STREQ(copy.c_str(), text.substr(c.size / 2).c_str());
    copy = held;
    EXPECT_EQ(copy.view(), text);
  }
  // Bytes that are no text, as a file handle's are.
  const std::string bytes("\x01\0\xff\x80\0", 5);
  EXPECT_EQ(Short(bytes).view(), bytes);
  EXPECT_FALSE(Short(bytes) == std::string_view(bytes).substr(0, 4));
}

TEST(ServedMemory, AttributesSeenAreToldBackAsSeen) {
  // Device numbers as the kernel has them: its largest major and minor numbers among them.
  const dev_t devices[] = {0, makedev(1, 3), makedev(8, 17), makedev(259, 65536), makedev(4095, 1048575)};
  for (const dev_t rdev : devices) {
    SCOPED_TRACE(rdev);
    struct stat st {};
    st.st_rdev = rdev;
    st.st_atim = {1700000000, 1};
    st.st_mtim = {1700000001, 999999999};
    st.st_ctim = {1700000002, 500};
    st.st_size = (off_t{1} << 40) + 3;
    st.st_blocks = (blkcnt_t{1} << 33) + 7;
    st.st_mode = S_IFCHR | 0620;
    st.st_uid = 4000000000u;
    st.st_gid = 65534;
    st.st_nlink = 3;
    st.st_blksize = 65536;
    Node n;
    n.dev = makedev(0, 42);
    n.ino = 77;
    n.last.keep(st);
    const struct stat back = n.last_stat();
    EXPECT_EQ(back.st_rdev, rdev);
    EXPECT_EQ(back.st_dev, n.dev);
    EXPECT_EQ(back.st_ino, n.ino);
    EXPECT_EQ(back.st_atim.tv_sec, st.st_atim.tv_sec);
    EXPECT_EQ(back.st_atim.tv_nsec, st.st_atim.tv_nsec);
    EXPECT_EQ(back.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(back.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(back.st_ctim.tv_sec, st.st_ctim.tv_sec);
    EXPECT_EQ(back.st_ctim.tv_nsec, st.st_ctim.tv_nsec);
    EXPECT_EQ(back.st_size, st.st_size);
    EXPECT_EQ(back.st_blocks, st.st_blocks);
    EXPECT_EQ(back.st_mode, st.st_mode);
    EXPECT_EQ(back.st_uid, st.st_uid);
    EXPECT_EQ(back.st_gid, st.st_gid);
    EXPECT_EQ(back.st_nlink, st.st_nlink);
    EXPECT_EQ(back.st_blksize, st.st_blksize);
  }
}
