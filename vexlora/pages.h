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

#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23 /* Linux 5.14; headers may be older */
#endif

/* The smallest buffer given huge pages. */
#define VX_HUGEPAGE_MIN ((size_t)8 << 20)

/* Advises the kernel on the part of [data, data + size) that whole blocks
 * of `align` bytes (a power of two) cover, if any. Advice is only advice:
 * its result is not looked at. */
static inline void vx_advise_interior(void *data, size_t size, uintptr_t align, int advice) {
#ifdef __linux__
    const uintptr_t start = ((uintptr_t)data + align - 1) & ~(align - 1);
    const uintptr_t end = ((uintptr_t)data + size) & ~(align - 1);
    if (end > start)
        madvise((void *)start, end - start, advice);
#else
    (void)data;
    (void)size;
    (void)align;
    (void)advice;
#endif
}

/* Asks the kernel to back the 2 MiB-aligned interior of a buffer of at
 * least VX_HUGEPAGE_MIN bytes with transparent huge pages, which avoids
 * most faults. */
static inline void vx_advise_hugepages(void *data, size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (data != NULL && size >= VX_HUGEPAGE_MIN)
        vx_advise_interior(data, size, (uintptr_t)1 << 21, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

/* Maps in every page of a new buffer that is about to be written whole, in
 * one call (MADV_POPULATE_WRITE) instead of one page fault per 4 KiB as the
 * writes reach each page. For a new 2 MiB output on a virtual machine this
 * took the first touch from about 6.5 ms to 3 ms; for pages the process
 * already has it costs about 0.1 us a page. Only for memory the caller
 * will write in full: a page mapped in and never written is memory taken
 * for nothing. Kernels without the advice refuse it (as do those with
 * pages larger than 4 KiB, for a start that is not page-aligned), and the
 * writes then fault as before.
 *
 * Not for buffers of VX_HUGEPAGE_MIN bytes or more: their huge pages take
 * a fault per 2 MiB, and each fault zeroes a page just before the writes
 * reach it, while cached; mapping them all in ahead zeroes them out of the
 * cache and made decoding slower. */
static inline void vx_prefault(void *data, size_t size) {
#ifdef __linux__
    if (data != NULL && size >= 64 * 1024 && size < VX_HUGEPAGE_MIN)
        vx_advise_interior(data, size, 4096, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

/* vx_prefault for an output whose size was read from the data it is
 * decoded from (`source` bytes), which a hostile input can set as it
 * likes: maps in nothing when the size exceeds 255 times the source. Real
 * image data rarely compresses that far (blank areas do), and such outputs
 * are written page by page as before, so a made-up size costs no more
 * memory than the bytes actually decoded. */
static inline void vx_prefault_decoded(void *data, size_t size, size_t source) {
    if (size / 255 <= source)
        vx_prefault(data, size);
}

#endif /* VEXLORA_PAGES_H */
