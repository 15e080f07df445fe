// TIFF LZW (compression 5) decoding, as libtiff decodes it, and encoding,
// as libtiff encodes it.
//
// Codes of 9 to 12 bits; 256 clears the table, 257 ends the data; the code
// width grows one code early (when the next free code is 2^bits - 1, as
// Aldus and libtiff write it). Data whose first two bytes are 0x00 and an
// odd byte is the old (pre-5.0) form that libtiff still reads: codes stored
// least significant bit first, the width growing when the next free code is
// 2^bits. The table holds 5119 codes after a clear (libtiff's 4095 plus its
// slack of 1024); codes past 4095 are never readable, but a table that
// fills accepts only a clear or the end.
//
// Contract:
//   - Bounds: reads only src[0, srcsize) and reads and writes only
//     dst[0, dstsize); a string that runs past the end of dst is cut
//     there. Short strings are copied 16 bytes at a time where dst has
//     room, so bytes past those decoded may be written (with scratch that
//     the following strings overwrite).
//   - Damaged data: a code not yet in the table (a first code that is not
//     a clear included), a code above 257 right after a clear, or a code
//     after the table is full is `bad_code`. Data that ends (the end code,
//     or no bits left for a whole code) before dst is full is `short_data`
//     with `written` the bytes decoded (dst beyond them is undefined).
//     libtiff fails in all these cases too. Data after dst is full is not
//     read.
//   - No allocation (the table, about 60 KiB, is on the stack), no state
//     between calls, reentrant.
//
// Encoding writes the codes libtiff's encoder writes for the same bytes:
// most significant bit first, a clear first, the width growing one code
// early, a clear when the table reaches 4094 codes and when the ratio of
// bytes in to bits out, checked every 10000 bytes in, stops improving; the
// end code last, the final byte padded with zero bits. libtiff reads it back
// and so does lzw_decode.
//
// Contract (encoding):
//   - Bounds: reads only src[0, srcsize) and writes only dst[0, dstsize).
//     lzw_encode_bound(n) bytes always suffice; with less, the encoder
//     returns 0 once the output would not fit.
//   - No allocation (the hash table, 64 KiB, is on the stack), no state
//     between calls, reentrant.
#ifndef VEXLORA_ENGINE_LZW_H
#define VEXLORA_ENGINE_LZW_H

#include <cstddef>
#include <cstdint>

namespace engine {

struct LzwResult {
    enum Status { ok, short_data, bad_code };
    Status status = ok;
    size_t written = 0;      // bytes written to dst (dstsize when ok)
    unsigned code = 0;       // the code refused (bad_code)
    size_t at = 0;           // the byte of src where the code refused starts (bad_code)
    bool old_style = false;  // the data was the old LSB-first form
};

// Decodes the LZW data src[0, srcsize) into dst[0, dstsize).
LzwResult lzw_decode(const uint8_t *src, size_t srcsize, uint8_t *dst, size_t dstsize) noexcept;

// The most bytes lzw_encode writes for `size` bytes of input.
size_t lzw_encode_bound(size_t size) noexcept;

// Encodes src[0, srcsize) into dst[0, dstsize); returns the bytes written,
// or 0 when dst is too small (never for dstsize >= lzw_encode_bound(srcsize);
// an empty input is 2 bytes: the end code alone, as libtiff writes it).
size_t lzw_encode(const uint8_t *src, size_t srcsize, uint8_t *dst, size_t dstsize) noexcept;

}  // namespace engine

#endif
