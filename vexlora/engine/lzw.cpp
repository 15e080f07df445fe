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

}  // namespace engine
