// TIFF LZW decoding (lzw.h).
//
// Every string in the table is a string the decoder has already written:
// the entry made while decoding a code is the previous code's string plus
// the first byte of this code's, and in the output the previous string is
// followed by exactly that byte. So an entry is only a place in dst and a
// length, and a code is decoded with one forward copy out of dst (as an
// LZ77 match), not by walking a chain of prefixes byte by byte backwards as
// libtiff does. (4096 x 4096 RGB8 with the horizontal predictor in 8-row
// strips: 71 ms against libtiff's 194 ms on one thread, bench/bench_files.py.)
#include "lzw.h"

#include <cstring>

namespace engine {
namespace {

constexpr unsigned code_clear = 256, code_eoi = 257, code_first = 258;
constexpr unsigned bits_min = 9, bits_max = 12;
// Codes a table holds after a clear: libtiff's 4096 and its slack of 1024.
constexpr int table_size = (1 << bits_max) + 1024 - 1;

inline uint64_t load_be64(const uint8_t *p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

inline uint64_t load_le64(const uint8_t *p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Codes stored most significant bit first. `bits` holds `count` unread
// bits at its top; the bits below them are zero or the stream's next ones.
class MsbCodes {
  public:
    MsbCodes(const uint8_t *src, size_t size) noexcept : src_(src), in_(src), end_(src + size) {}

    // Whether `n` more bits are there (reading them in).
    bool fill(unsigned n) noexcept {
        if (count_ >= n)
            return true;
        if (end_ - in_ >= 8) {
            bits_ |= load_be64(in_) >> count_;
            in_ += (63 - count_) >> 3;
            count_ |= 56;
            return true;
        }
        while (count_ <= 56 && in_ < end_) {
            bits_ |= uint64_t(*in_++) << (56 - count_);
            count_ += 8;
        }
        return count_ >= n;
    }
    // The next `n` bits, after fill(n).
    unsigned take(unsigned n) noexcept {
        const unsigned code = static_cast<unsigned>(bits_ >> (64 - n));
        bits_ <<= n;
        count_ -= n;
        return code;
    }
    // The bits of src read so far.
    size_t consumed() const noexcept { return static_cast<size_t>(in_ - src_) * 8 - count_; }

  private:
    const uint8_t *src_, *in_, *end_;
    uint64_t bits_ = 0;
    unsigned count_ = 0;
};

// Codes stored least significant bit first (the old form): `count` unread
// bits at the bottom of `bits`.
class LsbCodes {
  public:
    LsbCodes(const uint8_t *src, size_t size) noexcept : src_(src), in_(src), end_(src + size) {}

    bool fill(unsigned n) noexcept {
        if (count_ >= n)
            return true;
        if (end_ - in_ >= 8) {
            bits_ |= load_le64(in_) << count_;
            in_ += (63 - count_) >> 3;
            count_ |= 56;
            return true;
        }
        while (count_ <= 56 && in_ < end_) {
            bits_ |= uint64_t(*in_++) << count_;
            count_ += 8;
        }
        return count_ >= n;
    }
    unsigned take(unsigned n) noexcept {
        const unsigned code = static_cast<unsigned>(bits_ & ((uint64_t(1) << n) - 1));
        bits_ >>= n;
        count_ -= n;
        return code;
    }
    size_t consumed() const noexcept { return static_cast<size_t>(in_ - src_) * 8 - count_; }

  private:
    const uint8_t *src_, *in_, *end_;
    uint64_t bits_ = 0;
    unsigned count_ = 0;
};

// Copies the string of `len` bytes at dst[from] to dst[to] (from < to),
// cut at dst[size]; returns the bytes copied. When to - from < len (the
// code being defined by its own use), the last byte is the first one.
inline size_t copy_string(uint8_t *dst, size_t from, size_t to, size_t len, size_t size) noexcept {
    const size_t room = size - to;
    const size_t distance = to - from;
    if (len <= 16 && room >= 16 && distance >= len) {
        // one 16-byte load and store: the bytes beyond len are rewritten
        // by the strings that follow (or are within the block, unused)
        uint8_t chunk[16];
        std::memcpy(chunk, dst + from, 16);
        std::memcpy(dst + to, chunk, 16);
        return len;
    }
    const size_t n = len < room ? len : room;
    if (distance >= n) {
        std::memcpy(dst + to, dst + from, n);
    } else {
        // the string defined by its own use: the previous string (which
        // ends where this one starts) and its first byte again
        std::memcpy(dst + to, dst + from, n - 1);
        dst[to + n - 1] = dst[from];
    }
    return n;
}

template <class Codes, bool early_change>
LzwResult decode(Codes codes, uint8_t *dst, size_t size) noexcept {
    // Where each table string lies in dst and its length (codes 258 and up).
    size_t where[table_size];
    uint32_t length[table_size];
    LzwResult result;
    size_t out = 0;
    // The next free code; -1 until the first clear and once the table is
    // full, so that only a clear or the end is accepted.
    int next = -1;
    unsigned bits = bits_min;
    // The code past which the width grows.
    int widen = (1 << bits_min) - (early_change ? 2 : 1);
    size_t last_at = 0, last_len = 0;  // the previous code's string in dst
    auto bad = [&](unsigned code, unsigned width) {
        result.status = LzwResult::bad_code;
        result.code = code;
        result.at = (codes.consumed() - width) / 8;
        result.written = out;
        return result;
    };
    while (out < size) {
        if (!codes.fill(bits))
            break;
        unsigned code = codes.take(bits);
        if (code == code_clear) {
            next = code_first;
            bits = bits_min;
            widen = (1 << bits_min) - (early_change ? 2 : 1);
            do {
                if (!codes.fill(bits)) {
                    result.status = LzwResult::short_data;
                    result.written = out;
                    return result;
                }
                code = codes.take(bits);
            } while (code == code_clear);
            if (code == code_eoi)
                break;
            if (code > code_eoi)
                return bad(code, bits);
            dst[out] = static_cast<uint8_t>(code);
            last_at = out, last_len = 1;
            out++;
            continue;
        }
        if (code == code_eoi)
            break;
        if (static_cast<int>(code) > next)
            return bad(code, bits);
        // the new entry: the previous string and this one's first byte,
        // which follows it in dst
        where[next] = last_at;
        length[next] = static_cast<uint32_t>(last_len + 1);
        if (++next > widen) {
            if (bits < bits_max)
                bits++;
            widen = (1 << bits) - (early_change ? 2 : 1);
            if (next >= table_size)
                next = -1;
        }
        size_t n;
        if (code < code_clear) {
            dst[out] = static_cast<uint8_t>(code);
            n = 1;
        } else {
            n = copy_string(dst, where[code], out, length[code], size);
        }
        last_at = out, last_len = n;
        out += n;
    }
    result.written = out;
    result.status = out < size ? LzwResult::short_data : LzwResult::ok;
    return result;
}

}  // namespace

LzwResult lzw_decode(const uint8_t *src, size_t srcsize, uint8_t *dst, size_t dstsize) noexcept {
    // libtiff's test for the old form: a clear code stored LSB first
    if (srcsize >= 2 && src[0] == 0 && (src[1] & 1)) {
        LzwResult r = decode<LsbCodes, false>(LsbCodes(src, srcsize), dst, dstsize);
        r.old_style = true;
        return r;
    }
    return decode<MsbCodes, true>(MsbCodes(src, srcsize), dst, dstsize);
}

// --- encoding ---------------------------------------------------------------

namespace {

// Codes written most significant bit first, as libtiff's PutNextCode does;
// `out` counts the bits written since the last clear (libtiff's outcount).
class CodeWriter {
  public:
    CodeWriter(uint8_t *dst, size_t size) noexcept : op_(dst), end_(dst + size), start_(dst) {}

    bool put(unsigned code, unsigned bits) noexcept {
        if (end_ - op_ < 2)
            return false;
        data_ = data_ << bits | code;
        count_ += bits;
        *op_++ = static_cast<uint8_t>(data_ >> (count_ - 8));
        count_ -= 8;
        if (count_ >= 8) {
            *op_++ = static_cast<uint8_t>(data_ >> (count_ - 8));
            count_ -= 8;
        }
        out += bits;
        return true;
    }
    // The last bits, padded with zero bits to a byte; the bytes written.
    size_t finish() noexcept {
        if (count_ > 0) {
            if (op_ == end_)
                return 0;
            *op_++ = static_cast<uint8_t>(data_ << (8 - count_));
        }
        return static_cast<size_t>(op_ - start_);
    }
    int64_t out = 0;

  private:
    uint8_t *op_, *end_, *start_;
    uint64_t data_ = 0;
    unsigned count_ = 0;
};

// The strings of the table: a string is a code (its prefix) and a byte,
// found through open addressing on (byte << 12) + prefix.
class EncodeTable {
  public:
    EncodeTable() noexcept { clear(); }
    void clear() noexcept { std::memset(keys_, 0, sizeof keys_); }
    // The code of the string, or -1 with `slot` where to add it.
    int find(uint32_t key, unsigned &slot) const noexcept {
        unsigned h = (key * 2654435761u) >> (32 - hash_bits);
        while (keys_[h] != 0) {
            if (keys_[h] == key + 1)
                return codes_[h];
            h = (h + 1) & (hash_size - 1);
        }
        slot = h;
        return -1;
    }
    void add(unsigned slot, uint32_t key, unsigned code) noexcept {
        keys_[slot] = key + 1;
        codes_[slot] = static_cast<uint16_t>(code);
    }

  private:
    static constexpr unsigned hash_bits = 13, hash_size = 1u << hash_bits;
    uint32_t keys_[hash_size];
    uint16_t codes_[hash_size];
};

// libtiff's adaptive reset: every check_gap bytes in, the ratio of bytes in
// (times 256) to bits out since the last clear; a clear when it has not grown.
constexpr int64_t check_gap = 10000;
// A clear when the next free code would be this (libtiff's CODE_MAX - 1).
constexpr unsigned code_full = (1u << bits_max) - 2;

int64_t ratio_of(int64_t in, int64_t out) noexcept {
    if (in > 0x007fffff) {
        const int64_t r = out >> 8;
        return r == 0 ? 0x7fffffff : in / r;
    }
    return out == 0 ? 0x7fffffff : (in << 8) / out;
}

}  // namespace

size_t lzw_encode_bound(size_t size) noexcept {
    // at most 12 bits a byte in, a 12-bit clear every 3836 codes or fewer
    // bytes at worst, the first clear, the last code, the end and padding
    return size + size / 2 + size / 256 + 16;
}

size_t lzw_encode(const uint8_t *src, size_t srcsize, uint8_t *dst, size_t dstsize) noexcept {
    CodeWriter w(dst, dstsize);
    EncodeTable table;
    unsigned bits = bits_min, maxcode = (1u << bits_min) - 1, free_ent = code_first;
    int64_t incount = 0, checkpoint = check_gap, ratio = 0;
    auto reset = [&]() noexcept {
        table.clear();
        ratio = 0, incount = 0, w.out = 0;
        free_ent = code_first;
        const bool ok = w.put(code_clear, bits);
        bits = bits_min, maxcode = (1u << bits_min) - 1;
        return ok;
    };
    if (srcsize > 0) {
        if (!w.put(code_clear, bits))
            return 0;
        unsigned ent = src[0];
        incount = 1;
        for (size_t i = 1; i < srcsize; i++) {
            const unsigned c = src[i];
            incount++;
            const uint32_t key = (uint32_t(c) << bits_max) + ent;
            unsigned slot;
            const int found = table.find(key, slot);
            if (found >= 0) {
                ent = static_cast<unsigned>(found);
                continue;
            }
            if (!w.put(ent, bits))
                return 0;
            ent = c;
            table.add(slot, key, free_ent++);
            if (free_ent == code_full) {
                if (!reset())
                    return 0;
            } else if (free_ent > maxcode) {
                bits++;
                maxcode = (1u << bits) - 1;
            } else if (incount >= checkpoint) {
                checkpoint = incount + check_gap;
                const int64_t r = ratio_of(incount, w.out);
                if (r <= ratio) {
                    if (!reset())
                        return 0;
                } else {
                    ratio = r;
                }
            }
        }
        if (!w.put(ent, bits))
            return 0;
        if (++free_ent == code_full) {
            if (!w.put(code_clear, bits))
                return 0;
            bits = bits_min;
        } else if (free_ent > maxcode) {
            bits++;
        }
    }
    if (!w.put(code_eoi, bits))
        return 0;
    return w.finish();
}

}  // namespace engine
