/*
 * Gives back the resident pages of a block that has been read, after looking its address up in a
 * cached list of the process's mappings. The list is read again only when the block is not wholly
 * inside a known mapping.
 */
#include "shared_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace slhost {

void SharedPages::release(const void* data, size_t size) {
  if (data == nullptr || size == 0) return;
  const uintptr_t first = reinterpret_cast<uintptr_t>(data);
  const uintptr_t last = first + size - 1;
  const Mapping* mapping = find(first);
  // A mapping not seen before (the server's pool is mapped when its first block comes).
  if (mapping == nullptr || last >= mapping->end) {
    rescan();
    mapping = find(first);
  }
  // Still unknown after the rescan, private, or running past the mapping's end: nothing is
  // dropped.
  if (mapping == nullptr || !mapping->shared || last >= mapping->end) return;
  const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  // Widened to whole pages, as madvise needs an aligned start: with 4096-byte pages, 4000 bytes at
  // 5000 become 4096 to 12288.
  const uintptr_t begin = first / page * page;
  const uintptr_t end = (last / page + 1) * page;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

const SharedPages::Mapping* SharedPages::find(uintptr_t address) const {
  for (const Mapping& mapping : mappings_) {
    if (address >= mapping.begin && address < mapping.end) return &mapping;
  }
  return nullptr;
}

void SharedPages::rescan() {
  mappings_.clear();
  FILE* maps = std::fopen("/proc/self/maps", "re");
  // The list is empty by now, so release() finds no mapping and drops nothing.
  if (maps == nullptr) return;
  char line[512];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    uintmax_t begin = 0, end = 0;
    char permissions[5] = {};
    if (std::sscanf(line, "%jx-%jx %4s", &begin, &end, permissions) == 3) {
      mappings_.push_back({uintptr_t(begin), uintptr_t(end), permissions[3] == 's'});
    }
  }
  std::fclose(maps);
}

}  // namespace slhost
