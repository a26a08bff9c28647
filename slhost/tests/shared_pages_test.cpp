// Dropping the pages of a block once it is copied: only from shared mappings, never losing data.
#include "shared_pages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// The resident kilobytes of the mapping that starts at `start`, or -1 when /proc does not show
// it (as under an emulator, whose own mappings those are).
long residentKib(const void* start) {
  std::ifstream smaps("/proc/self/smaps");
  std::ostringstream prefix;
  prefix << std::hex << reinterpret_cast<uintptr_t>(start) << "-";
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') != std::string::npos && line.find(' ') > line.find('-')) {
      inside = line.rfind(prefix.str(), 0) == 0;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

TEST(SharedPagesTest, DropsOnlySharedPagesAndKeepsTheirData) {
  const size_t size = 4 * kPage;
  const int fd = memfd_create("slhost-shared-pages-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
  auto* shared =
      static_cast<unsigned char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  auto* priv = static_cast<unsigned char*>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  ASSERT_NE(priv, MAP_FAILED);
  for (size_t i = 0; i < size; ++i) shared[i] = priv[i] = static_cast<unsigned char>(i * 7);

  slhost::SharedPages pages;
  const long before = residentKib(shared);
  pages.release(shared + 100, 2 * kPage);  // touches three pages
  pages.release(priv + 100, 2 * kPage);
  const long after = residentKib(shared);

  for (size_t i = 0; i < size; ++i) {
    ASSERT_EQ(priv[i], static_cast<unsigned char>(i * 7)) << "private byte " << i << " lost";
  }
  if (before >= 0 && after >= 0) {
    EXPECT_EQ(before - after, long(3 * kPage / 1024));
  }
  for (size_t i = 0; i < size; ++i) {
    ASSERT_EQ(shared[i], static_cast<unsigned char>(i * 7)) << "shared byte " << i << " lost";
  }
  munmap(shared, size);
  munmap(priv, size);
  close(fd);
}

}  // namespace
