// The sound server sends what it records as references into its shared memory pool, which
// libpulse maps into this process. Every page of it that a copy reads stays resident until it is
// unmapped, so a drain that takes in hundreds of blocks at once would keep the pages of them all.
// Once a block is copied, this drops our mapping of its pages again: a shared mapping keeps its
// data, and the next read only faults the page back in.
#ifndef SLHOST_SHARED_PAGES_H
#define SLHOST_SHARED_PAGES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace slhost {

class SharedPages {
 public:
  // Drops the resident pages under [data, data + size) if they lie in a shared mapping;
  // anything else (private memory, whose data the drop would lose) is left alone.
  void release(const void* data, size_t size);

 private:
  struct Mapping {
    uintptr_t begin, end;
    bool shared;
  };

  const Mapping* find(uintptr_t address) const;
  void rescan();  // the process's mappings, from /proc/self/maps

  std::vector<Mapping> mappings_;
};

}  // namespace slhost

#endif
