// JPEG XR streams (the "jpgxr" subblocks of CZI files, compression 4)
// through jxrlib's JXRGlue interface, as Zeiss's readers decode them.
//
// A stream holds one frame of one of the pixel formats CZI files use, and
// decodes to the samples of the matching CZI pixel type in its stored
// order (the formats Zeiss's readers decode; any other fails):
//   8bppGray       Gray8        1 uint8
//   16bppGray      Gray16       1 uint16
//   24bppBGR       Bgr24        3 uint8, B G R
//   48bppRGB       Bgr48        3 uint16, swapped to B G R (jxrlib has no
//                               48-bit BGR: writers store R G B)
//   32bppGrayFloat Gray32Float  1 float32
//
// Contract:
//   - Bounds: reads only src[0, srcsize) (jxrlib's memory stream is
//     bounded by it); writes only rows x rowbytes bytes of dst, each row
//     cols x samples items of `itemsize` bytes from its start.
//   - The stream must hold exactly one frame of rows x cols pixels of the
//     format the block's samples, itemsize and `real` ask for; anything
//     else fails naming what was found. A damaged stream fails with
//     jxrlib's error code. Decoding is all or nothing: jxrlib reports no
//     partial image.
//   - Reentrant and thread-safe: a decoder is made and released per
//     stream; no state outside the call. Nothing throws.
#ifndef VEXLORA_ENGINE_JXR_H
#define VEXLORA_ENGINE_JXR_H

#include <cstddef>
#include <cstdint>

namespace engine {

// Decodes the stream into dst. Returns rows x rowbytes, or -1 with a
// message of at most `room` bytes in `message`.
int64_t jxr_decode(const uint8_t *src, size_t srcsize, uint8_t *dst, size_t rowbytes, uint64_t rows,
                   uint64_t cols, unsigned samples, unsigned itemsize, bool real, char *message,
                   size_t room) noexcept;

}  // namespace engine

#endif
