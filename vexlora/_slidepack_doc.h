// Docstrings of the public functions of vexlora._slidepack.
//
// Each starts with the signature line that CPython turns into
// __text_signature__ (and strips from __doc__).
#ifndef VEXLORA_SLIDEPACK_DOC_H
#define VEXLORA_SLIDEPACK_DOC_H

// The text before "\n--\n\n" is the signature; CPython exposes it as __text_signature__ and keeps
// only what follows as __doc__, so that marker and the "$module, /" form must stay exact.
static const char zstd1_version_doc[] =
    "zstd1_version($module, /)\n--\n\nReturn Zstandard library version string.";

static const char zstd1_check_doc[] =
    "zstd1_check($module, data, /)\n--\n\nReturn whether data is ZSTD1 encoded or None if "
    "unknown.";

// Only level may be passed by position; the names after "*" are keyword-only.
static const char zstd1_encode_doc[] =
    "zstd1_encode($module, data, /, level=None, *, itemsize=1, hilo=False, numthreads=None, "
    "out=None)\n--\n\nReturn ZSTD1 encoded data.";

// Everything after the signature marker, the indented note included, remains in __doc__.
static const char zstd1_decode_doc[] =
    "zstd1_decode($module, data, /, *, itemsize=1, samples=1, out=None)\n--\n\n"
    "Return decoded ZSTD1 data.\n\n    Also accepts plain Zstd streams (magic bytes "
    "0x28B52FFD).\n";

static const char chunked_version_doc[] =
    "chunked_version($module, /)\n--\n\nReturn CHUNKED codec version string.";

static const char chunked_check_doc[] =
    "chunked_check($module, data, /)\n--\n\nReturn whether data is CHUNKED encoded or None if "
    "unknown.";

// Compared with zstd1_encode, this signature adds the keyword-only codec and chunksize.
static const char chunked_encode_doc[] =
    "chunked_encode($module, data, /, level=None, *, codec=None, chunksize=None, itemsize=1, "
    "hilo=False, numthreads=None, out=None)\n--\n\nReturn CHUNKED encoded data.";

// Unlike zstd1_decode, this one takes numthreads.
static const char chunked_decode_doc[] =
    "chunked_decode($module, data, /, *, itemsize=1, samples=1, numthreads=None, out=None)\n"
    "--\n\n"
    "Return decoded CHUNKED data.";

#endif  // VEXLORA_SLIDEPACK_DOC_H
