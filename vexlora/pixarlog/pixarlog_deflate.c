/* A zlib-stream compressor for the token words of 8-bit and 16-bit images,
 * used for the default level.
 *
 * The words are small differences whose high byte mostly follows from the
 * low one. What deflate gains over coding bytes one by one comes from many
 * short matches (5, 7 and 9 bytes: two or three words and the high bytes
 * around them), spread evenly over the whole window, and whether one pays
 * depends on what its symbols cost. zlib's and libdeflate's lazy matchers
 * take the longest match their hash chains reach and need deep searches to
 * find these (zlib's level 6 manages 4-9 MiB/s on these words; libdeflate's
 * level 7, the first as small as zlib's, about 1.8x that).
 *
 * This compressor looks at one earlier position per key length instead:
 * the most recent one whose next 5, and next 7, bytes hash alike (on these
 * words the nearest occurrence of an exact key is what pays; deeper chains
 * mostly find the same short matches further back). It then finds the
 * cheapest parse of each block by dynamic programming over those
 * candidates, with symbol costs from the Huffman codes of a first parse or
 * of the block before, and codes the block with its own Huffman codes, or
 * stores it when that is no larger. The result is an ordinary zlib stream
 * that any inflater reads. */
#include <stdlib.h>
#include <string.h>

#include <libdeflate.h>

#include "pixarlog_internal.h"

#define WINDOW 32768
#define MIN_MATCH 3
#define MAX_MATCH 258
#define BLOCK 65536 /* input bytes per deflate block */
#define CANDIDATES 2 /* one per key length */
/* Key lengths of the match tables, and their size. Measured on smooth
 * 4096 x 4096 RGB images (8 strips of 64 rows of each), size relative to
 * libdeflate's level 7, speed in its multiples:
 *
 *   keys      table bits  8-bit           16-bit
 *   3, 5, 7   14          0.970  0.6x     0.975  0.8x    (every position)
 *   5, 7      14          0.971  0.9x     0.978  1.4x    (every position)
 *   5, 7      16          0.957  1.0x     0.962  1.2x    (every position)
 *   5, 7      16          0.999  2.2x     0.997  2.1x    (skipping, 8)
 *   5, 7      17          0.995  2.1x     0.996  2.0x    (skipping, 8)
 *   6         16          0.998  1.5x     0.996  2.1x    (every position)
 *
 * Hash chains over 4-byte keys, 8 deep, gave 0.990 at 0.6x. */
#define NEAR_BITS 17
/* A match at least this long is taken as found: the positions it covers
 * are entered in the tables but not searched (skipping after 7 bytes gave
 * 1.017 at 2.5x, after 9 bytes 1.008 at 1.4x). */
#define NICE_MATCH 8
#define NKEYS 2
#define LITLEN_SYMBOLS 288
#define DIST_SYMBOLS 32
#define CODELEN_SYMBOLS 19
#define COST_SHIFT 4 /* costs in 1/16 bits */

typedef struct {
    uint16_t len; /* 0: a literal, the byte in dist */
    uint16_t dist;
} item;

typedef struct {
    uint8_t lens[LITLEN_SYMBOLS];
    uint16_t codes[LITLEN_SYMBOLS]; /* bit-reversed, ready to write */
    uint8_t dlens[DIST_SYMBOLS];
    uint16_t dcodes[DIST_SYMBOLS];
} huffman_codes;

typedef struct {
    uint32_t lit[256];
    uint32_t len[MAX_MATCH + 1]; /* symbol and extra bits together */
    uint32_t dist[DIST_SYMBOLS]; /* symbol and extra bits */
} cost_model;

typedef struct {
    uint16_t recent[NKEYS][1 << NEAR_BITS]; /* by key length, then hash */
    uint8_t ncand[BLOCK];
    uint16_t cand_len[BLOCK * CANDIDATES];
    uint16_t cand_dist[BLOCK * CANDIDATES];
    uint32_t cost[BLOCK + 1];
    uint16_t from_len[BLOCK + 1];
    uint16_t from_dist[BLOCK + 1];
    item items[BLOCK];
    uint32_t freq[LITLEN_SYMBOLS];
    uint32_t dfreq[DIST_SYMBOLS];
    cost_model costs;
    huffman_codes codes;
} compressor;

typedef struct {
    unsigned char *out, *end;
    uint64_t bits;
    unsigned count;
} bit_writer;

/* ---- symbols ------------------------------------------------------------ */

static inline unsigned floor_log2(unsigned x) {
    return 31u - (unsigned)__builtin_clz(x);
}

/* Length 3..258 to its symbol (257..285), extra bit count and value. */
static inline unsigned length_symbol(unsigned len, unsigned *nextra, unsigned *extra) {
    unsigned y = len - 3, n;
    if (y < 8 || y == 255) {
        *nextra = 0;
        *extra = 0;
        return y == 255 ? 285 : 257 + y;
    }
    n = floor_log2(y);
    *nextra = n - 2;
    *extra = y & ((1u << (n - 2)) - 1);
    return 257 + 4 * (n - 1) + ((y >> (n - 2)) & 3);
}

/* Distance 1..32768 to its symbol (0..29), extra bit count and value. */
static inline unsigned distance_symbol(unsigned dist, unsigned *nextra, unsigned *extra) {
    unsigned x = dist - 1, n;
    if (x < 4) {
        *nextra = 0;
        *extra = 0;
        return x;
    }
    n = floor_log2(x);
    *nextra = n - 1;
    *extra = x & ((1u << (n - 1)) - 1);
    return 2 * n + ((x >> (n - 1)) & 1);
}

/* ---- Huffman code lengths ------------------------------------------------ */

typedef struct {
    uint32_t freq;
    uint16_t sym;
} leaf;

static int leaf_order(const void *a, const void *b) {
    const leaf *x = (const leaf *)a, *y = (const leaf *)b;
    if (x->freq != y->freq)
        return x->freq < y->freq ? -1 : 1;
    return (int)x->sym - (int)y->sym;
}

/* Optimal code lengths of leaves sorted by ascending frequency, in place
 * (Moffat and Katajainen's method): on return a[i] is the length of leaf i,
 * non-increasing in i. n >= 2. */
static void minimum_redundancy_lengths(uint32_t *a, int n) {
    int root = 0, leafi = 2, next, avail, used, depth;
    a[0] += a[1];
    for (next = 1; next < n - 1; next++) {
        if (leafi >= n || a[root] < a[leafi]) {
            a[next] = a[root];
            a[root++] = (uint32_t)next;
        } else {
            a[next] = a[leafi++];
        }
        if (leafi >= n || (root < next && a[root] < a[leafi])) {
            a[next] += a[root];
            a[root++] = (uint32_t)next;
        } else {
            a[next] += a[leafi++];
        }
    }
    a[n - 2] = 0;
    for (next = n - 3; next >= 0; next--)
        a[next] = a[a[next]] + 1;
    avail = 1;
    used = depth = 0;
    root = n - 2;
    next = n - 1;
    while (avail > 0) {
        while (root >= 0 && (int)a[root] == depth) {
            used++;
            root--;
        }
        while (avail > used) {
            a[next--] = (uint32_t)depth;
            avail--;
        }
        avail = 2 * used;
        depth++;
        used = 0;
    }
}

/* Code lengths (at most maxlen) for `n` symbols of frequencies `freq`; the
 * code is complete, as inflaters require. Symbols of frequency 0 get length
 * 0, except that when fewer than two are used, the first unused ones are
 * given codewords as if they occurred once, so that there are two. */
static void build_lengths(const uint32_t *freq, int n, int maxlen, uint8_t *lens) {
    leaf leaves[LITLEN_SYMBOLS];
    uint32_t depth[LITLEN_SYMBOLS] = {0};
    int count[LITLEN_SYMBOLS + 1];
    int used = 0, i, d;

    for (i = 0; i < n; i++) {
        lens[i] = 0;
        if (freq[i] != 0) {
            leaves[used].freq = freq[i];
            leaves[used].sym = (uint16_t)i;
            used++;
        }
    }
    for (i = 0; used < 2; i++) {
        if (freq[i] == 0) {
            leaves[used].freq = 1;
            leaves[used].sym = (uint16_t)i;
            used++;
        }
    }
    qsort(leaves, (size_t)used, sizeof(leaf), leaf_order);
    for (i = 0; i < used; i++)
        depth[i] = leaves[i].freq;
    minimum_redundancy_lengths(depth, used);

    memset(count, 0, sizeof(count));
    for (i = 0; i < used; i++)
        count[depth[i]]++;
    /* Lengthening: two leaves below maxlen are siblings; one takes their
     * parent's place, the other becomes the sibling of the deepest leaf
     * above maxlen - 1, which moves down a level. Kraft's sum is kept. */
    for (d = used; d > maxlen; d--) {
        while (count[d] > 0) {
            int j = d - 2;
            while (count[j] == 0)
                j--;
            count[d] -= 2;
            count[d - 1] += 1;
            count[j + 1] += 2;
            count[j] -= 1;
        }
    }
    /* The most frequent leaves (the end of the sorted list) get the
     * shortest lengths. */
    i = used - 1;
    for (d = 1; d <= maxlen; d++) {
        for (int k = 0; k < count[d]; k++)
            lens[leaves[i--].sym] = (uint8_t)d;
    }
}

/* Canonical codes for `lens`, bit-reversed for writing LSB first. */
static void build_codes(const uint8_t *lens, int n, uint16_t *codes) {
    unsigned count[16] = {0}, next[16];
    unsigned code = 0;
    int i;
    for (i = 0; i < n; i++)
        count[lens[i]]++;
    count[0] = 0;
    for (i = 1; i < 16; i++) {
        code = (code + count[i - 1]) << 1;
        next[i] = code;
    }
    for (i = 0; i < n; i++) {
        unsigned len = lens[i], c, r = 0;
        if (len == 0) {
            codes[i] = 0;
            continue;
        }
        c = next[len]++;
        for (unsigned b = 0; b < len; b++)
            r |= ((c >> b) & 1u) << (len - 1 - b);
        codes[i] = (uint16_t)r;
    }
}

/* ---- cost model ---------------------------------------------------------- */

/* Costs from code lengths; a symbol without a codeword is priced as if it
 * had a long one, so that the next parse may still use it. */
static void costs_from_codes(cost_model *m, const huffman_codes *h) {
    unsigned i, nextra, extra;
    for (i = 0; i < 256; i++)
        m->lit[i] = (h->lens[i] ? h->lens[i] : 13u) << COST_SHIFT;
    for (i = MIN_MATCH; i <= MAX_MATCH; i++) {
        unsigned s = length_symbol(i, &nextra, &extra);
        m->len[i] = ((h->lens[s] ? h->lens[s] : 13u) + nextra) << COST_SHIFT;
    }
    for (i = 0; i < 30; i++) {
        unsigned bits = i < 4 ? 0 : i / 2 - 1;
        m->dist[i] = ((h->dlens[i] ? h->dlens[i] : 12u) + bits) << COST_SHIFT;
    }
}

/* The first block's starting costs: literals by their frequency in the
 * block, matches by a flat guess. */
static void costs_initial(cost_model *m, const unsigned char *in, size_t n) {
    uint32_t hist[256] = {0};
    size_t i;
    for (i = 0; i < n; i++)
        hist[in[i]]++;
    for (i = 0; i < 256; i++) {
        /* -log2(p) in 1/16 bits, from the position of the top bit and the
         * next four bits of n / count. */
        uint64_t q = hist[i] ? ((uint64_t)n << 16) / hist[i] : (uint64_t)n << 16;
        unsigned lg = 63u - (unsigned)__builtin_clzll(q | 1);
        unsigned frac = lg >= 4 ? (unsigned)(q >> (lg - 4)) & 15u : 0;
        unsigned c = ((lg - 16u) << COST_SHIFT) + frac;
        m->lit[i] = c < (1u << COST_SHIFT) ? (1u << COST_SHIFT) : c;
    }
    for (i = MIN_MATCH; i <= MAX_MATCH; i++) {
        unsigned nextra, extra;
        length_symbol((unsigned)i, &nextra, &extra);
        m->len[i] = (6u + nextra) << COST_SHIFT;
    }
    for (i = 0; i < 30; i++)
        m->dist[i] = (6u + (i < 4 ? 0 : (unsigned)i / 2 - 1)) << COST_SHIFT;
}

/* ---- match finding -------------------------------------------------------- */

static inline uint64_t load64(const unsigned char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

/* Hash of the `k` bytes (3..8) at p, which has 8 bytes readable. */
static inline uint32_t hash_key(const unsigned char *p, unsigned k) {
    uint64_t v = load64(p) << (64 - 8 * k);
    return (uint32_t)((v * 0x9E3779B97F4A7C15ull) >> (64 - NEAR_BITS));
}

static inline unsigned match_length(const unsigned char *a, const unsigned char *b,
                                    unsigned limit) {
    unsigned len = 0;
    while (len + 8 <= limit) {
        uint64_t x = load64(a + len), y = load64(b + len);
        if (x != y)
            return len + ((unsigned)__builtin_ctzll(x ^ y) >> 3);
        len += 8;
    }
    while (len < limit && a[len] == b[len])
        len++;
    return len;
}

static inline void add_candidate(compressor *c, size_t i, unsigned *nc, unsigned len, size_t dist) {
    if (*nc == CANDIDATES)
        (*nc)--;
    c->cand_len[i * CANDIDATES + *nc] = (uint16_t)len;
    c->cand_dist[i * CANDIDATES + *nc] = (uint16_t)dist;
    (*nc)++;
}

/* Candidate matches for the positions of in[start, end): for each, the
 * matches that the most recent position with the same 5-byte and then
 * 7-byte hash give, where each is longer than the one before.
 *
 * The tables hold the low 16 bits of positions: a distance read back is
 * right for entries less than 64 KiB old, and older ones give some other
 * position within the window. Either way the bytes are compared before a
 * match is taken, so a stale entry costs a compare, never a wrong match.
 * The 8-byte hash loads stop 8 bytes before the end of the input; the last
 * positions are left to literals. */
static void find_candidates(compressor *c, const unsigned char *in, size_t n, size_t start,
                            size_t end) {
    static const unsigned keys[NKEYS] = {5, 7};
    size_t pos = start;
    memset(c->ncand, 0, end - start);
    while (pos < end && pos + 8 <= n) {
        size_t i = pos - start;
        unsigned limit = (unsigned)(end - pos < MAX_MATCH ? end - pos : MAX_MATCH);
        unsigned best = MIN_MATCH - 1, nc = 0;

        for (unsigned t = 0; t < NKEYS; t++) {
            uint32_t h = hash_key(in + pos, keys[t]);
            size_t dist = (uint16_t)(pos - c->recent[t][h]);
            c->recent[t][h] = (uint16_t)pos;
            if (dist - 1 < WINDOW && dist <= pos && best < limit &&
                in[pos - dist + best] == in[pos + best]) {
                unsigned len = match_length(in + pos - dist, in + pos, limit);
                if (len > best) {
                    add_candidate(c, i, &nc, len, dist);
                    best = len;
                }
            }
        }
        c->ncand[i] = (uint8_t)nc;
        if (best >= NICE_MATCH) {
            /* Only the long match starts here: with no candidates inside
             * it, a shorter one would leave the parse to literals. */
            c->cand_len[i * CANDIDATES] = (uint16_t)best;
            c->cand_dist[i * CANDIDATES] = c->cand_dist[i * CANDIDATES + nc - 1];
            c->ncand[i] = 1;
            for (size_t k = 1; k < best && pos + k + 8 <= n; k++) {
                for (unsigned t = 0; t < NKEYS; t++)
                    c->recent[t][hash_key(in + pos + k, keys[t])] = (uint16_t)(pos + k);
            }
            pos += best;
            continue;
        }
        pos++;
    }
}

/* ---- parsing ----------------------------------------------------------------- */

/* The cheapest parse of in[start, start + n) under c->costs, as items in
 * c->items; returns their number and fills c->freq and c->dfreq. */
static size_t parse_block(compressor *c, const unsigned char *in, size_t start, size_t n) {
    const cost_model *m = &c->costs;
    uint32_t *cost = c->cost;
    size_t i, nitems;

    cost[0] = 0;
    for (i = 1; i <= n; i++)
        cost[i] = UINT32_MAX;
    for (i = 0; i < n; i++) {
        uint32_t base = cost[i], lit = base + m->lit[in[start + i]];
        unsigned prevlen = MIN_MATCH - 1;
        if (lit < cost[i + 1]) {
            cost[i + 1] = lit;
            c->from_len[i + 1] = 0;
        }
        for (unsigned k = 0; k < c->ncand[i]; k++) {
            unsigned len = c->cand_len[i * CANDIDATES + k];
            unsigned dist = c->cand_dist[i * CANDIDATES + k], nextra, extra;
            uint32_t dcost = base + m->dist[distance_symbol(dist, &nextra, &extra)];
            for (unsigned l = prevlen + 1; l <= len; l++) {
                uint32_t total = dcost + m->len[l];
                if (total < cost[i + l]) {
                    cost[i + l] = total;
                    c->from_len[i + l] = (uint16_t)l;
                    c->from_dist[i + l] = (uint16_t)dist;
                }
            }
            prevlen = len;
        }
    }

    /* Walk back from the end, then count symbols front to back. */
    nitems = 0;
    i = n;
    while (i > 0) {
        unsigned len = c->from_len[i];
        item *it = &c->items[BLOCK - 1 - nitems++];
        if (len == 0) {
            it->len = 0;
            it->dist = in[start + i - 1];
            i--;
        } else {
            it->len = (uint16_t)len;
            it->dist = c->from_dist[i];
            i -= len;
        }
    }
    memmove(c->items, c->items + BLOCK - nitems, nitems * sizeof(item));
    memset(c->freq, 0, sizeof(c->freq));
    memset(c->dfreq, 0, sizeof(c->dfreq));
    for (i = 0; i < nitems; i++) {
        unsigned nextra, extra;
        if (c->items[i].len == 0) {
            c->freq[c->items[i].dist]++;
        } else {
            c->freq[length_symbol(c->items[i].len, &nextra, &extra)]++;
            c->dfreq[distance_symbol(c->items[i].dist, &nextra, &extra)]++;
        }
    }
    c->freq[256]++;
    return nitems;
}

/* ---- block writing --------------------------------------------------------- */

static inline void put_bits(bit_writer *w, uint32_t bits, unsigned n) {
    w->bits |= (uint64_t)bits << w->count;
    w->count += n;
    if (w->count >= 32) {
        uint32_t word = (uint32_t)w->bits;
        memcpy(w->out, &word, 4);
        w->out += 4;
        w->bits >>= 32;
        w->count -= 32;
    }
}

/* Writes out whole bytes and pads the last one with zero bits. */
static void align_bits(bit_writer *w) {
    while (w->count > 0) {
        *w->out++ = (unsigned char)w->bits;
        w->bits >>= 8;
        w->count = w->count >= 8 ? w->count - 8 : 0;
    }
    w->bits = 0;
}

/* A dynamic block's header: its code lengths, run-length coded. */
typedef struct {
    unsigned hlit, hdist, hclen;
    uint8_t syms[LITLEN_SYMBOLS + DIST_SYMBOLS]; /* code length symbols */
    uint8_t extra[LITLEN_SYMBOLS + DIST_SYMBOLS];
    unsigned nsyms;
    uint8_t cllens[CODELEN_SYMBOLS];
    uint16_t clcodes[CODELEN_SYMBOLS];
    size_t bits; /* the header's size */
} block_header;

static const uint8_t codelen_order[CODELEN_SYMBOLS] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                       11, 4,  12, 3, 13, 2, 14, 1, 15};

static void plan_header(block_header *hd, const huffman_codes *h) {
    uint8_t all[LITLEN_SYMBOLS + DIST_SYMBOLS];
    uint32_t clfreq[CODELEN_SYMBOLS] = {0};
    unsigned n, i;

    hd->hlit = 286;
    while (hd->hlit > 257 && h->lens[hd->hlit - 1] == 0)
        hd->hlit--;
    hd->hdist = 30;
    while (hd->hdist > 1 && h->dlens[hd->hdist - 1] == 0)
        hd->hdist--;
    memcpy(all, h->lens, hd->hlit);
    memcpy(all + hd->hlit, h->dlens, hd->hdist);
    n = hd->hlit + hd->hdist;

    hd->nsyms = 0;
    for (i = 0; i < n;) {
        unsigned v = all[i], run = 1;
        while (i + run < n && all[i + run] == v)
            run++;
        i += run;
        if (v == 0) {
            while (run >= 11) {
                unsigned r = run > 138 ? 138 : run;
                hd->syms[hd->nsyms] = 18;
                hd->extra[hd->nsyms++] = (uint8_t)(r - 11);
                run -= r;
            }
            if (run >= 3) {
                hd->syms[hd->nsyms] = 17;
                hd->extra[hd->nsyms++] = (uint8_t)(run - 3);
                run = 0;
            }
        } else {
            hd->syms[hd->nsyms] = (uint8_t)v;
            hd->extra[hd->nsyms++] = 0;
            run--;
            while (run >= 3) {
                unsigned r = run > 6 ? 6 : run;
                hd->syms[hd->nsyms] = 16;
                hd->extra[hd->nsyms++] = (uint8_t)(r - 3);
                run -= r;
            }
        }
        while (run-- > 0) {
            hd->syms[hd->nsyms] = (uint8_t)v;
            hd->extra[hd->nsyms++] = 0;
        }
    }
    for (i = 0; i < hd->nsyms; i++)
        clfreq[hd->syms[i]]++;
    build_lengths(clfreq, CODELEN_SYMBOLS, 7, hd->cllens);
    build_codes(hd->cllens, CODELEN_SYMBOLS, hd->clcodes);
    hd->hclen = CODELEN_SYMBOLS;
    while (hd->hclen > 4 && hd->cllens[codelen_order[hd->hclen - 1]] == 0)
        hd->hclen--;
    hd->bits = 5 + 5 + 4 + 3 * (size_t)hd->hclen;
    for (i = 0; i < hd->nsyms; i++) {
        unsigned s = hd->syms[i];
        hd->bits += hd->cllens[s] + (s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0);
    }
}

static void write_header(bit_writer *w, const block_header *hd, int final) {
    unsigned i;
    put_bits(w, final ? 5u : 4u, 3); /* BFINAL, BTYPE 2 */
    put_bits(w, hd->hlit - 257, 5);
    put_bits(w, hd->hdist - 1, 5);
    put_bits(w, hd->hclen - 4, 4);
    for (i = 0; i < hd->hclen; i++)
        put_bits(w, hd->cllens[codelen_order[i]], 3);
    for (i = 0; i < hd->nsyms; i++) {
        unsigned s = hd->syms[i];
        put_bits(w, hd->clcodes[s], hd->cllens[s]);
        if (s >= 16)
            put_bits(w, hd->extra[i], s == 16 ? 2 : s == 17 ? 3 : 7);
    }
}

/* Bits of the block's symbols under the codes built from c->freq. */
static size_t body_bits(const compressor *c) {
    const huffman_codes *h = &c->codes;
    size_t bits = 0;
    unsigned s;
    for (s = 0; s < 286; s++) {
        unsigned extra = s >= 265 && s < 285 ? (s - 261) / 4 : 0;
        bits += (size_t)c->freq[s] * (h->lens[s] + extra);
    }
    for (s = 0; s < 30; s++)
        bits += (size_t)c->dfreq[s] * (h->dlens[s] + (s < 4 ? 0 : s / 2 - 1));
    return bits;
}

static void write_body(bit_writer *w, const compressor *c, size_t nitems) {
    const huffman_codes *h = &c->codes;
    for (size_t i = 0; i < nitems; i++) {
        const item *it = &c->items[i];
        unsigned nextra, extra, s;
        if (it->len == 0) {
            put_bits(w, h->codes[it->dist], h->lens[it->dist]);
            continue;
        }
        s = length_symbol(it->len, &nextra, &extra);
        put_bits(w, h->codes[s] | extra << h->lens[s], h->lens[s] + nextra);
        s = distance_symbol(it->dist, &nextra, &extra);
        put_bits(w, h->dcodes[s] | extra << h->dlens[s], h->dlens[s] + nextra);
    }
    put_bits(w, h->codes[256], h->lens[256]);
}

/* Stored blocks of at most 65535 bytes for in[start, start + n). */
static void write_stored(bit_writer *w, const unsigned char *in, size_t start, size_t n,
                         int final) {
    do {
        size_t len = n > 65535 ? 65535 : n;
        put_bits(w, final && len == n ? 1u : 0u, 3);
        align_bits(w);
        w->out[0] = (unsigned char)len;
        w->out[1] = (unsigned char)(len >> 8);
        w->out[2] = (unsigned char)~len;
        w->out[3] = (unsigned char)(~len >> 8);
        memcpy(w->out + 4, in + start, len);
        w->out += 4 + len;
        start += len;
        n -= len;
    } while (n > 0);
}

static void codes_from_freqs(compressor *c) {
    build_lengths(c->freq, LITLEN_SYMBOLS - 2, 15, c->codes.lens);
    c->codes.lens[286] = c->codes.lens[287] = 0;
    build_lengths(c->dfreq, 30, 15, c->codes.dlens);
    c->codes.dlens[30] = c->codes.dlens[31] = 0;
    build_codes(c->codes.lens, LITLEN_SYMBOLS, c->codes.codes);
    build_codes(c->codes.dlens, DIST_SYMBOLS, c->codes.dcodes);
}

size_t pixarlog_deflate_zlib(const unsigned char *in, size_t n, unsigned char *out, size_t avail) {
    compressor *c;
    bit_writer w;
    size_t start = 0;
    uint32_t adler;

    if (avail < 2)
        return 0;
    c = (compressor *)malloc(sizeof(compressor));
    if (c == NULL)
        return PIXARLOG_DEFLATE_NO_MEMORY;
    memset(c->recent, 0, sizeof(c->recent));

    w.out = out;
    w.end = out + avail;
    w.bits = 0;
    w.count = 0;
    /* zlib header: deflate, 32 KiB window, default level, no dictionary. */
    *w.out++ = 0x78;
    *w.out++ = 0x9C;

    do {
        size_t len = n - start > BLOCK ? BLOCK : n - start, nitems, bytes, stored, pieces;
        int final = start + len == n;
        block_header hd;

        find_candidates(c, in, n, start, start + len);
        /* The first block is parsed twice, the second time with the costs
         * of the codes of the first parse; later blocks once, with the
         * costs of the block before (a second parse gained 0.1-0.3%). */
        if (start == 0)
            costs_initial(&c->costs, in, len);
        else
            costs_from_codes(&c->costs, &c->codes);
        nitems = parse_block(c, in, start, len);
        codes_from_freqs(c);
        if (start == 0) {
            costs_from_codes(&c->costs, &c->codes);
            nitems = parse_block(c, in, start, len);
            codes_from_freqs(c);
        }
        plan_header(&hd, &c->codes);

        /* Exact sizes from here to the block's last whole byte, counting
         * the bits still pending; the block is stored when that is no
         * larger. Each stored piece after the first costs its 3 header
         * bits padded to a byte. */
        pieces = (len + 65534) / 65535 + (len == 0);
        stored = (w.count + 3 + 7) / 8 + 4 + (pieces - 1) * 5 + len;
        bytes = (w.count + 3 + hd.bits + body_bits(c) + 7) / 8;
        if (stored <= bytes)
            bytes = stored;
        if ((size_t)(w.end - w.out) < bytes + (final ? 4 : 0))
            goto too_small;
        if (bytes == stored) {
            write_stored(&w, in, start, len, final);
        } else {
            write_header(&w, &hd, final);
            write_body(&w, c, nitems);
        }
        start += len;
    } while (start < n);
    align_bits(&w);

    adler = libdeflate_adler32(1, in, n);
    w.out[0] = (unsigned char)(adler >> 24);
    w.out[1] = (unsigned char)(adler >> 16);
    w.out[2] = (unsigned char)(adler >> 8);
    w.out[3] = (unsigned char)adler;
    w.out += 4;
    free(c);
    return (size_t)(w.out - out);

too_small:
    free(c);
    return 0;
}
