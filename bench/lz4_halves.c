/* liblz4 alone over the 64 KiB chunks of an image, on one thread or on two
 * that each take half of the chunks: what two cores of this machine give
 * LZ4 itself, with no stream to build (every chunk stays at a fixed place),
 * for comparison with chunked_encode/chunked_decode(numthreads=2).
 *
 * Built as a shared library by bench_chunked.py and called through ctypes,
 * which releases the interpreter lock for the call. */
#include <lz4.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

struct job {
    int compress;
    const char *src;         /* image, or the compressed chunks end to end */
    const uint64_t *starts;  /* decoding: where each compressed chunk starts */
    const uint32_t *sizes;   /* decoding: each compressed chunk's size */
    size_t size;             /* the image's size */
    size_t chunk;
    size_t first, end;       /* the chunks of this job */
    char *dst;
    int failed;
};

static void *run_job(void *arg) {
    struct job *j = arg;
    const int bound = LZ4_compressBound((int)j->chunk);
    void *state = j->compress ? malloc((size_t)LZ4_sizeofState()) : NULL;
    if (j->compress && state == NULL) {
        j->failed = 1;
        return NULL;
    }
    for (size_t i = j->first; i < j->end; i++) {
        const size_t start = i * j->chunk;
        const int len = (int)(j->size - start < j->chunk ? j->size - start : j->chunk);
        int r;
        if (j->compress)
            r = LZ4_compress_fast_extState(state, j->src + start, j->dst + i * (size_t)bound,
                                           len, bound, 1);
        else
            r = LZ4_decompress_safe(j->src + j->starts[i], j->dst + start, (int)j->sizes[i],
                                    len);
        if (r <= 0)
            j->failed = 1;
    }
    free(state);
    return NULL;
}

/* Compresses (compress != 0: into dst at i * LZ4_compressBound(chunk)) or
 * decompresses (chunk i from src + starts[i], sizes[i] bytes, into dst at
 * i * chunk) the chunks of an image of `size` bytes on `threads` (1 or 2)
 * threads. Returns 0, or -1 if a call failed. */
int lz4_halves(int compress, const char *src, const uint64_t *starts, const uint32_t *sizes,
               size_t size, size_t chunk, char *dst, int threads) {
    const size_t n = (size + chunk - 1) / chunk;
    struct job jobs[2];
    for (int t = 0; t < 2; t++)
        jobs[t] = (struct job){compress, src, starts, sizes, size, chunk, 0, 0, dst, 0};
    jobs[0].end = threads == 2 ? n / 2 : n;
    jobs[1].first = jobs[0].end;
    jobs[1].end = n;
    pthread_t other;
    const int started = threads == 2 && pthread_create(&other, NULL, run_job, &jobs[1]) == 0;
    run_job(&jobs[0]);
    if (started)
        pthread_join(other, NULL);
    else if (threads == 2)
        run_job(&jobs[1]);
    return jobs[0].failed || jobs[1].failed ? -1 : 0;
}
