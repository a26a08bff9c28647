// The recorder past 2 GiB and past 4 GiB, where a 32-bit build with 32-bit file offsets cuts its
// file back wrongly: an unpaced ramp runs into a file-size limit, and the file must keep exactly
// the whole blocks written, the ramp unbroken. Each case writes gigabytes, so the tests run only
// when RECORDER_LARGE_FILE_TESTS=1 (.ci/armv7.sh sets it, for the 32-bit build).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "ramp.h"

static_assert(sizeof(off_t) == 8, "the large-file tests need 64-bit file offsets");
static_assert(sizeof(rlim_t) == 8, "the large-file tests need 64-bit resource limits");

namespace {

using testing_support::Child;
using testing_support::milliseconds;
using testing_support::ScratchDir;

constexpr int64_t kBlockBytes = 160000;
constexpr int64_t kGiB = int64_t(1) << 30;
constexpr int64_t kRegionBytes = 1 << 20;  // read back at each sampled place
// Several minutes at most under an emulator on a loaded machine; ctest's timeout is above it.
const milliseconds kPatience(25 * 60 * 1000);

int64_t freeBytes(const std::string& path) {
  struct statvfs fs;
  if (statvfs(path.c_str(), &fs) != 0) return -1;
  return int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
}

// Empty when the `length` bytes at `offset` of `fd` are the ramp there; otherwise where not.
std::string rampMismatchAt(int fd, int64_t offset, int64_t length) {
  std::string bytes(size_t(length), '\0');
  int64_t done = 0;
  while (done < length) {
    const ssize_t count = pread(fd, &bytes[done], length - done, offset + done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::string("pread failed: ") + std::strerror(errno);
    if (count == 0) return "the file ends at " + std::to_string(offset + done);
    done += count;
  }
  return testing_support::rampMismatch(bytes, uint64_t(offset) / 2);
}

struct LargeFileCase {
  const char* name;
  int64_t fileSizeLimit;  // not a multiple of the block
};

void PrintTo(const LargeFileCase& each, std::ostream* out) { *out << each.name; }

class LargeFileTest : public ::testing::TestWithParam<LargeFileCase> {};

TEST_P(LargeFileTest, SizeLimitKeepsExactlyTheWholeBlocksWritten) {
  const int64_t limit = GetParam().fileSizeLimit;
  const char* enabled = getenv("RECORDER_LARGE_FILE_TESTS");
  if (enabled == nullptr || std::strcmp(enabled, "1") != 0) {
    GTEST_SKIP() << "writes " << limit / 1000000 << " MB to the temporary directory: "
                 << "set RECORDER_LARGE_FILE_TESTS=1 to run it";
  }
  ScratchDir dir;
  const int64_t needed = limit + 64 * (1 << 20);
  ASSERT_GE(freeBytes(dir.path()), needed)
      << "not enough free space in " << dir.path() << " (TMPDIR): " << needed << " bytes needed";

  const std::vector<std::string> command = testing_support::launchCommand(RECORDER_PATH);
  const std::string workDir = dir.path();
  Child::Options options;
  options.fileSizeLimit = limit;
  Child child(
      [=] {
        if (chdir(workDir.c_str()) != 0) _exit(126);
        for (const char* name : {"SLHOST_FAIL", "SLHOST_TRACE", "SLHOST_RING_MS"}) unsetenv(name);
        setenv("SLHOST_INPUT", "ramp", 1);
        setenv("SLHOST_SPEED", "0", 1);
        testing_support::execCommand(command);
      },
      options);
  // Standard input stays open: the recorder must stop by itself at the failed write.
  const int status = child.wait(kPatience);
  ASSERT_NE(status, -1) << "the recorder did not end in time";
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(child.err(), "recorder: cannot write rawFile.pcm: File too large\n");

  const int64_t keptBlocks = limit / kBlockBytes;
  EXPECT_EQ(child.countLines("Recorder callback!"), keptBlocks + 1);
  const std::string path = dir.file("rawFile.pcm");
  struct stat file;
  ASSERT_EQ(stat(path.c_str(), &file), 0) << std::strerror(errno);
  ASSERT_EQ(int64_t(file.st_size), keptBlocks * kBlockBytes)
      << "expected " << keptBlocks << " whole blocks";

  // The start, the middle, the end, and both sides of 2 GiB and of 4 GiB where the file has them.
  const int64_t size = file.st_size;
  std::vector<int64_t> offsets = {0, size / 2 / 2 * 2, size - kRegionBytes};
  for (const int64_t boundary : {2 * kGiB, 4 * kGiB}) {
    if (boundary + kRegionBytes / 2 <= size) offsets.push_back(boundary - kRegionBytes / 2);
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  for (const int64_t offset : offsets) {
    EXPECT_EQ(rampMismatchAt(fd, offset, kRegionBytes), "") << "at byte " << offset;
  }
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Limits, LargeFileTest,
                         ::testing::Values(LargeFileCase{"Between2And4GiB", 2 * kGiB + kGiB / 2},
                                           LargeFileCase{"Past4GiB", 4 * kGiB + 100000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
