// The committed seeds of the portable-text fuzz target (fuzz/corpus/portable): each is one byte
// that picks the layout (0 ACD, 1 ACL, 2 FADS) followed by the writer's text for a sample tree.
// The test fails when a seed no longer equals what the writer produces, so the corpus follows the
// format; run it with QX7_PORTABLE_SEED_DIR=<dir> to write the seeds there instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/host/portable_test_util.h"

namespace qx7test {
namespace {

std::filesystem::path CorpusDirectory() {
  if (const char* dir = std::getenv("QX7_PORTABLE_SEED_DIR")) return dir;
  return std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "fuzz" / "corpus" / "portable";
}

TEST(PortableSeeds, CommittedSeedsAreTheWritersOutput) {
  struct Seed {
    const char* file;
    int layout;
    const void* (*build)(QX7Heap heap);
  };
  static const Seed kSeeds[] = {
      {"acd-empty", 0, [](QX7Heap h) -> const void* { return SampleACD(h, 0, 0, 0); }},
      {"acd-roles", 0, [](QX7Heap h) -> const void* { return SampleACD(h, 3, 2, 1); }},
      {"acl-empty", 1, [](QX7Heap h) -> const void* { return SampleACL(h, 0, 0, u""); }},
      {"acl-entries", 1, [](QX7Heap h) -> const void* { return SampleACL(h, 2, 2, u"J\u00f6rg, 100%"); }},
      {"fads-empty", 2,
       [](QX7Heap h) -> const void* {
         FADSContents* fads = SampleFADS(h, 0, 0);
         fads->table_default_acl = nullptr;
         return fads;
       }},
      {"fads-tables", 2, [](QX7Heap h) -> const void* { return SampleFADS(h, 3, 3); }},
  };
  const bool writing = std::getenv("QX7_PORTABLE_SEED_DIR") != nullptr;
  const std::filesystem::path dir = CorpusDirectory();
  for (const Seed& seed : kSeeds) {
    SCOPED_TRACE(seed.file);
    HeapPtr heap = MakeHeap();
    const StructureLayout& structure = qx7sec::StructureLayouts()[seed.layout];
    const Written written = Write(structure, seed.build(heap.get()), heap.get());
    ASSERT_EQ(written.rc, qx7host::kPortOk);
    const std::string bytes = std::string(1, static_cast<char>(seed.layout)) + written.text;
    if (writing) {
      std::ofstream(dir / seed.file, std::ios::binary) << bytes;
      continue;
    }
    std::ifstream in(dir / seed.file, std::ios::binary);
    ASSERT_TRUE(in.good()) << (dir / seed.file);
    const std::string committed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(committed, bytes);
    void* root = nullptr;
    EXPECT_EQ(Read(structure, committed.substr(1), heap.get(), &root), qx7host::kPortOk);
  }
}

}  // namespace
}  // namespace qx7test
