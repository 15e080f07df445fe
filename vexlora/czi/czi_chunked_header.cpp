// The CHUNKED header: a list of records, each a tag, a record length (except
// for the end tag 0) and a payload. Tag 1 lists the compressed size of every
// chunk, tag 3 the decompressed sizes in a shortened form, tag 2 the
// per-chunk codec (0 Zstandard, 1 LZ4) and tag 4 the hi/lo flag. All numbers
// are little-endian base-128 varints whose last possible byte is taken whole.
#include "czi.h"

#include <cstring>
#include <initializer_list>

namespace czi {

namespace {

// Reads a list of size values filling exactly `len` bytes into `values`.
// Counts first so that the array is allocated once at its exact size.
// Returns the number of values or a negative ChunkedHeaderStatus.
ptrdiff_t size_list(const uint8_t *p, size_t len, Array<uint32_t> &values) noexcept {
    static const ChunkedHeaderStatus missing[] = {
        chunked_header_no_second_byte, chunked_header_no_third_byte, chunked_header_no_fourth_byte};
    size_t count = 0;
    for (size_t i = 0; i < len; count++) {
        size_t width = 1;
        while (width < 4 && (p[i + width - 1] & 0x80)) {
            if (i + width >= len)
                return missing[width - 1];
            width++;
        }
        i += width;
    }
    if (!(values = allocate<uint32_t>(count)))
        return chunked_header_no_memory;
    uint32_t *v = values.get();
    for (size_t i = 0, k = 0; k < count; k++) {
        uint32_t value = 0;
        for (unsigned width = 0;; width++) {
            const uint8_t b = p[i++];
            if (width == 3) {
                value |= static_cast<uint32_t>(b) << 21;
                break;
            }
            value |= static_cast<uint32_t>(b & 0x7F) << (7 * width);
            if (!(b & 0x80))
                break;
        }
        v[k] = value;
    }
    return static_cast<ptrdiff_t>(count);
}

// [w0] sizes every chunk; [w0 .. wk-1] sizes the last k chunks and gives
// every earlier one the size w(k-2). Needs 1 <= nlisted <= nchunks.
void expand_sizes(const uint32_t *w, size_t nlisted, uint32_t *d, size_t nchunks) noexcept {
    if (nlisted == 1) {
        for (size_t i = 0; i < nchunks; i++)
            d[i] = w[0];
        return;
    }
    const size_t head = nchunks - nlisted;
    for (size_t i = 0; i < head; i++)
        d[i] = w[nlisted - 2];
    std::memcpy(d + head, w, nlisted * sizeof(uint32_t));
}

// Length of `v` as a size value, 1 to 4 bytes; 0 when it has no encoding.
size_t size_width(uint32_t v) noexcept {
    if (v < (1u << 7))
        return 1;
    if (v < (1u << 14))
        return 2;
    if (v < (1u << 21))
        return 3;
    if (v < chunked_size_limit)
        return 4;
    return 0;
}

// Length of `v` as a record length, 1 to 3 bytes; 0 when it has no encoding.
size_t length_width(size_t v) noexcept {
    if (v < (1u << 7))
        return 1;
    if (v < (1u << 14))
        return 2;
    if (v <= chunked_length_limit)
        return 3;
    return 0;
}

// Writes `v` in `width` bytes, 7 bits a byte with continuation flags, the
// last byte taken whole.
void write_groups(uint8_t *out, size_t width, size_t v) noexcept {
    for (size_t i = 0; i + 1 < width; i++) {
        out[i] = static_cast<uint8_t>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    out[width - 1] = static_cast<uint8_t>(v);
}

// Writes `v` as a record length in its shortest form; 0 as varint_write.
size_t length_write(uint8_t *out, size_t room, size_t v) noexcept {
    const size_t width = length_width(v);
    if (width == 0 || room < width)
        return 0;
    write_groups(out, width, v);
    return width;
}

// The decompressed sizes the encoder lists: [0] for no chunk, [size] for
// one, else [chunksize] or [chunksize, last] when the last chunk is short.
size_t listed_sizes(const ChunkedLayout &h, uint32_t listed[2]) noexcept {
    if (h.nchunks == 0) {
        listed[0] = 0;
        return 1;
    }
    if (h.nchunks == 1) {
        listed[0] = static_cast<uint32_t>(h.size);
        return 1;
    }
    const size_t last = h.size - (h.nchunks - 1) * h.chunksize;
    listed[0] = static_cast<uint32_t>(h.chunksize);
    listed[1] = static_cast<uint32_t>(last);
    return last == h.chunksize ? 1 : 2;
}

}  // namespace

uint64_t ChunkedHeader::comp_total() const noexcept {
    uint64_t total = 0;
    for (size_t i = 0; i < nchunks; i++)
        total += comp_sizes[i];
    return total;
}

uint64_t ChunkedHeader::decomp_total() const noexcept {
    uint64_t total = 0;
    for (size_t i = 0; i < nchunks; i++)
        total += decomp_sizes[i];
    return total;
}

uint32_t ChunkedHeader::decomp_max() const noexcept {
    uint32_t largest = 0;
    for (size_t i = 0; i < nchunks; i++)
        if (decomp_sizes[i] > largest)
            largest = decomp_sizes[i];
    return largest;
}

ptrdiff_t chunked_header_parse(const uint8_t *data, size_t size, ChunkedHeader &header) noexcept {
    header = ChunkedHeader();
    if (size == 0)
        return chunked_header_truncated;
    const size_t end = size;
    Array<uint32_t> listed;
    size_t nlisted = 0;
    bool have_comp = false, have_listed = false;
    int codec_id = chunked_codec_zstd;
    bool hilo = false;
    size_t nchunks = 0;
    size_t header_size;
    for (size_t p = 0;;) {
        // Tag number: one byte, or seven bits plus a whole second byte.
        unsigned tag = data[p];
        size_t q = p + 1;
        if (tag & 0x80) {
            if (p + 1 >= end)
                return chunked_header_no_second_byte;
            tag = (tag & 0x7F) | (static_cast<unsigned>(data[p + 1]) << 7);
            q = p + 2;
        }
        if (tag == 0) {
            header_size = q;
            break;
        }
        // Record length: up to three bytes, the third taken whole.
        if (q >= end)
            return chunked_header_truncated;
        size_t len = data[q];
        size_t payload = q + 1;
        if (len & 0x80) {
            if (q + 1 >= end)
                return chunked_header_no_second_byte;
            len = (len & 0x7F) | (static_cast<size_t>(data[q + 1] & 0x7F) << 7);
            payload = q + 2;
            if (data[q + 1] & 0x80) {
                if (q + 2 >= end)
                    return chunked_header_no_third_byte;
                len |= static_cast<size_t>(data[q + 2]) << 14;
                payload = q + 3;
            }
        }
        p = payload + len;
        if (p > end)
            return chunked_header_truncated;
        const uint8_t *body = data + payload;
        switch (tag) {
        case 1: {
            const ptrdiff_t count = size_list(body, len, header.comp_sizes);
            if (count < 0)
                return count;
            nchunks = static_cast<size_t>(count);
            have_comp = true;
            break;
        }
        case 3: {
            const ptrdiff_t count = size_list(body, len, listed);
            if (count < 0)
                return count;
            nlisted = static_cast<size_t>(count);
            have_listed = true;
            break;
        }
        case 2:
            if (len != 1 || body[0] > 1)
                return chunked_header_invalid;
            codec_id = body[0];
            break;
        case 4:
            if (len != 1 || body[0] > 1)
                return chunked_header_invalid;
            hilo = body[0] == 1;
            break;
        default:
            return chunked_header_invalid;
        }
        if (p >= end)
            return chunked_header_truncated;
    }
    if (!have_comp || !have_listed)
        return chunked_header_invalid;
    if (nchunks > 0 && !(header.decomp_sizes = allocate<uint32_t>(nchunks)))
        return chunked_header_no_memory;
    if (nlisted == 0)
        return chunked_header_invalid;
    if (nchunks > 0) {
        if (nlisted > nchunks)
            return chunked_header_invalid;
        expand_sizes(listed.get(), nlisted, header.decomp_sizes.get(), nchunks);
    }
    header.codec_id = codec_id;
    header.hilo = hilo;
    header.nchunks = nchunks;
    return static_cast<ptrdiff_t>(header_size);
}

size_t varint_write(uint8_t *out, size_t room, uint32_t v) noexcept {
    const size_t width = size_width(v);
    if (width == 0 || room < width)
        return 0;
    write_groups(out, width, v);
    return width;
}

ptrdiff_t chunked_header_size(const ChunkedLayout &h) noexcept {
    size_t sizes_len = 0;
    for (size_t i = 0; i < h.nchunks; i++) {
        const size_t width = size_width(h.comp_sizes[i]);
        if (width == 0)
            return -1;
        sizes_len += width;
    }
    if (sizes_len > chunked_length_limit)
        return -1;
    uint32_t listed[2];
    const size_t nlisted = listed_sizes(h, listed);
    size_t listed_len = 0;
    for (size_t i = 0; i < nlisted; i++)
        listed_len += size_width(listed[i]);
    size_t total = 1 + length_width(sizes_len) + sizes_len + 2 + listed_len + 1;
    if (h.codec_id != chunked_codec_zstd)
        total += 3;
    if (h.hilo)
        total += 3;
    return static_cast<ptrdiff_t>(total);
}

ptrdiff_t chunked_header_build(uint8_t *out, size_t capacity, const ChunkedLayout &h) noexcept {
    size_t pos = 0;
    auto put = [&](std::initializer_list<uint8_t> bytes) {
        if (capacity - pos < bytes.size())
            return false;
        for (uint8_t b : bytes)
            out[pos++] = b;
        return true;
    };
    size_t sizes_len = 0;
    for (size_t i = 0; i < h.nchunks; i++)
        sizes_len += size_width(h.comp_sizes[i]);
    if (!put({1}))
        return -1;
    size_t w = length_write(out + pos, capacity - pos, sizes_len);
    if (w == 0)
        return -1;
    pos += w;
    for (size_t i = 0; i < h.nchunks; i++) {
        if ((w = varint_write(out + pos, capacity - pos, h.comp_sizes[i])) == 0)
            return -1;
        pos += w;
    }
    uint32_t listed[2];
    const size_t nlisted = listed_sizes(h, listed);
    size_t listed_len = 0;
    for (size_t i = 0; i < nlisted; i++)
        listed_len += size_width(listed[i]);
    if (!put({3, static_cast<uint8_t>(listed_len)}))
        return -1;
    for (size_t i = 0; i < nlisted; i++) {
        if ((w = varint_write(out + pos, capacity - pos, listed[i])) == 0)
            return -1;
        pos += w;
    }
    if (h.codec_id != chunked_codec_zstd && !put({2, 1, 1}))
        return -1;
    if (h.hilo && !put({4, 1, 1}))
        return -1;
    if (!put({0}))
        return -1;
    return static_cast<ptrdiff_t>(pos);
}

}  // namespace czi
