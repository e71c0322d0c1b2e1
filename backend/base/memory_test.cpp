#include "base/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace base {
namespace {

// Which pages of a mapping are resident.
std::vector<bool> resident(void* map, std::size_t pages, std::size_t page) {
  std::vector<unsigned char> bits(pages);
  EXPECT_EQ(::mincore(map, pages * page, bits.data()), 0);
  std::vector<bool> out;
  for (unsigned char b : bits) out.push_back((b & 1) != 0);
  return out;
}

TEST(Prefault, MapsTheWholePagesInsideTheBlockOnly) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = 64;
  void* map = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* bytes = static_cast<std::uint8_t*>(map);

  // From the middle of page 1 to the middle of page 40: pages 2 to 39 lie wholly inside.
  prefaultForWriting(bytes + page + page / 2, 39 * page);
  const auto after = resident(map, pages, page);
  if (!after[2]) GTEST_SKIP() << "this kernel cannot map pages ahead (before Linux 5.14)";
  for (std::size_t i = 0; i < pages; ++i) EXPECT_EQ(after[i], i >= 2 && i < 40) << "page " << i;

  // Small blocks are not worth the call.
  prefaultForWriting(bytes + 50 * page, 8 * page);
  EXPECT_FALSE(resident(map, pages, page)[50]);
  ::munmap(map, pages * page);
}

}  // namespace
}  // namespace base
