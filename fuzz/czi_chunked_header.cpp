// libFuzzer target: the CHUNKED header reader, and the writer against it:
// whatever the reader accepts is written again (with the encoder's listed
// sizes) and must read back to the same compressed sizes, codec and flag.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "czi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    czi::ChunkedHeader header;
    const ptrdiff_t header_size = czi::chunked_header_parse(data, size, header);
    if (header_size < 0) {
        if (header_size < czi::chunked_header_invalid || header_size == -5)
            std::abort();
        return 0;
    }
    if (header_size < 1 || static_cast<size_t>(header_size) > size)
        std::abort();
    if (header.nchunks > 0 && (!header.comp_sizes || !header.decomp_sizes))
        std::abort();
    for (size_t i = 0; i < header.nchunks; i++)
        if (header.comp_sizes[i] >= czi::chunked_size_limit ||
            header.decomp_sizes[i] >= czi::chunked_size_limit)
            std::abort();

    // Chunks of 7 bytes, the last of 3.
    const size_t chunksize = 7;
    const size_t input = header.nchunks ? header.nchunks * chunksize - 4 : 0;
    const czi::ChunkedLayout layout = {header.comp_sizes.get(), header.nchunks, input, chunksize,
                                       header.codec_id,         header.hilo};
    const ptrdiff_t expected = czi::chunked_header_size(layout);
    if (expected < 0)
        return 0;  // more size bytes than a record length can count
    czi::Array<uint8_t> built = czi::allocate<uint8_t>(static_cast<size_t>(expected));
    if (!built)
        return 0;
    if (czi::chunked_header_build(built.get(), static_cast<size_t>(expected), layout) != expected)
        std::abort();
    if (expected > 0 &&
        czi::chunked_header_build(built.get(), static_cast<size_t>(expected) - 1, layout) != -1)
        std::abort();
    czi::ChunkedHeader again;
    if (czi::chunked_header_parse(built.get(), static_cast<size_t>(expected), again) != expected)
        std::abort();
    if (again.nchunks != header.nchunks || again.codec_id != header.codec_id ||
        again.hilo != header.hilo)
        std::abort();
    for (size_t i = 0; i < header.nchunks; i++) {
        const uint32_t want = i + 1 == header.nchunks ? (header.nchunks == 1 ? input : 3) : 7;
        if (again.comp_sizes[i] != header.comp_sizes[i] || again.decomp_sizes[i] != want)
            std::abort();
    }
    return 0;
}
