/* Huge-page advice for large, freshly allocated buffers (header only, C and
 * C++, no Python).
 *
 * Writing a new multi-megabyte buffer costs one page fault per 4 KiB, as
 * much time as decompressing into it for the fast codecs. Asking the kernel
 * to back the 2 MiB-aligned interior with transparent huge pages avoids
 * most of them. Purely advisory: nothing changes when the kernel declines. */
#ifndef VEXLORA_HUGEPAGES_H
#define VEXLORA_HUGEPAGES_H

#include <stddef.h>
#include <stdint.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

static inline void vx_advise_hugepages(void *data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = (uintptr_t)1 << 21;
    uintptr_t start, end;
    if (data == NULL || size < 4 * huge)
        return;
    start = ((uintptr_t)data + huge - 1) & ~(huge - 1);
    end = ((uintptr_t)data + size) & ~(huge - 1);
    if (end > start)
        madvise((void *)start, end - start, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

#endif /* VEXLORA_HUGEPAGES_H */
