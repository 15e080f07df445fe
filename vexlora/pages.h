/* Page hints for large, freshly allocated buffers (header only, C and C++,
 * no Python).
 *
 * Writing a new multi-megabyte buffer costs one page fault per 4 KiB, as
 * much time as decompressing into it for the fast codecs. Two hints cut
 * that cost; both are purely advisory, and nothing changes when the kernel
 * declines. */
#ifndef VEXLORA_PAGES_H
#define VEXLORA_PAGES_H

#include <stddef.h>
#include <stdint.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

/* The smallest buffer given huge pages. */
#define VX_HUGEPAGE_MIN ((size_t)8 << 20)

/* Asks the kernel to back the 2 MiB-aligned interior of a buffer of at
 * least VX_HUGEPAGE_MIN bytes with transparent huge pages, which avoids
 * most faults. */
static inline void vx_advise_hugepages(void *data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t huge = (uintptr_t)1 << 21;
    uintptr_t start, end;
    if (data == NULL || size < VX_HUGEPAGE_MIN)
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

/* Maps in every page of a new buffer that is about to be written whole, in
 * one call (MADV_POPULATE_WRITE, Linux 5.14) instead of one page fault per
 * 4 KiB as the writes reach each page. For a new 2 MiB output on a virtual
 * machine this took the first touch from about 6.5 ms to 3 ms; for pages
 * the process already has it costs about 0.1 us a page. Only for memory
 * the caller will write in full: a page mapped in and never written is
 * memory taken for nothing. Older kernels refuse the advice, and the writes
 * then fault as before.
 *
 * Not for buffers of VX_HUGEPAGE_MIN bytes or more: their huge pages take
 * a fault per 2 MiB, and each fault zeroes a page just before the writes
 * reach it, while cached; mapping them all in ahead zeroes them out of the
 * cache and made decoding slower. */
static inline void vx_prefault(void *data, size_t size) {
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    const uintptr_t page = 4096;
    uintptr_t start, end;
    if (data == NULL || size < 16 * page || size >= VX_HUGEPAGE_MIN)
        return;
    start = ((uintptr_t)data + page - 1) & ~(page - 1);
    end = ((uintptr_t)data + size) & ~(page - 1);
    if (end > start)
        madvise((void *)start, end - start, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

/* vx_prefault for an output whose size was read from the data it is
 * decoded from (`source` bytes), which a hostile input can set as it
 * likes: maps in nothing when the size exceeds 255 times the source, a
 * ratio that real image data does not reach and that every codec here can
 * exceed only with data that decodes to what it claims. Larger outputs are
 * written page by page as before, so a made-up size costs no more memory
 * than the bytes actually decoded. */
static inline void vx_prefault_decoded(void *data, size_t size, size_t source) {
    if (size / 255 <= source)
        vx_prefault(data, size);
}

#endif /* VEXLORA_PAGES_H */
