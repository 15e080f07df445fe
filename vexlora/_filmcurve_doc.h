// Docstrings of the public functions of vexlora._filmcurve.
//
// Each starts with the signature line that CPython turns into
// __text_signature__ (and strips from __doc__).
#ifndef VEXLORA_FILMCURVE_DOC_H
#define VEXLORA_FILMCURVE_DOC_H

// The signature's `$module` marks the implicit module argument, which inspect leaves out of the
// shown signature, and `/` makes every parameter before it positional-only; here there are none
// besides the module.
static const char pixarlog_version_doc[] =
    "pixarlog_version($module, /)\n--\n\n"
    "Return pixarlog library version string.\n"
    "\n"
    "Returns:\n"
    "    'pixarlog ' and the library's version.\n";

// The `/` after data makes it positional-only, so `pixarlog_check(data=...)` is refused by the
// signature that inspect reports.
static const char pixarlog_check_doc[] =
    "pixarlog_check($module, data, /)\n--\n\n"
    "Return whether data is PixarLog encoded or None if unknown.\n"
    "\n"
    "Parameters:\n"
    "    data:\n"
    "        Bytes-like object (a contiguous byte buffer); not None.\n"
    "\n"
    "Returns:\n"
    "    False for fewer than 2 bytes, else None: PixarLog data has no signature.\n"
    "\n"
    "Raises:\n"
    "    TypeError: data is None.\n"
    "    ValueError: data is not a one-dimensional byte buffer.\n";

// In this signature data is positional-only and level may be passed either way, while deflate,
// byteorder and out follow `*` and so are keyword-only.
static const char pixarlog_encode_doc[] =
    "pixarlog_encode($module, data, /, level=None, *, deflate=True, byteorder=None, out=None)\n--\n\n"
    "Return PixarLog encoded image.\n"
    "\n"
    "    The 11-bit log codes are stored as uint16 in `byteorder`\n"
    "    (default native).\n"
    "\n"
    "Parameters:\n"
    "    data:\n"
    "        Image of shape (height, width) or (height, width, samples) and\n"
    "        dtype uint8 (lossless), uint16 or float32 (slightly lossy), native\n"
    "        byte order.\n"
    "    level:\n"
    "        Deflate compression level, -1 (default) to 9; 0 stores.\n"
    "    deflate:\n"
    "        Compress the 16-bit words (default); False writes them raw.\n"
    "    byteorder:\n"
    "        Byte order of the 16-bit words in the data: None or '=' native,\n"
    "        '<' little-endian, '>' big-endian.\n"
    "    out:\n"
    "        Output destination: None (a new bytes object), bytes or bytearray\n"
    "        (the type of a new object), an output size in bytes, or a writable\n"
    "        buffer to write into.\n"
    "\n"
    "Returns:\n"
    "    The PixarLog strip: a bytes object, a bytearray if out is bytearray, or, when\n"
    "    out is a buffer, out itself or a memoryview of its first bytes.\n"
    "\n"
    "Raises:\n"
    "    ValueError: data is not 2D or 3D, its dtype is not supported, or\n"
    "        byteorder is invalid.\n"
    "    PixarlogError: the library failed, for example because out is too small.\n"
    "\n"
    "The interpreter lock is released while the data is encoded, so calls\n"
    "from several threads run in parallel.\n";

// Only data is positional here: every parameter after `*` must be passed by keyword, so the shown
// signature rejects a positional shape.
static const char pixarlog_decode_doc[] =
    "pixarlog_decode($module, data, /, *, shape=None, dtype=None, deflate=True, byteorder=None, out=None)\n--\n\n"
    "Return decoded PixarLog image.\n"
    "\n"
    "    Rows missing from the encoded data are zero-filled.\n"
    "\n"
    "Parameters:\n"
    "    data:\n"
    "        PixarLog strip: any object exposing a contiguous byte buffer.\n"
    "    shape:\n"
    "        Image shape, (height, width) or (height, width, samples); required\n"
    "        unless out is an array.\n"
    "    dtype:\n"
    "        uint8, uint16 (None, default) or float32: the sample format to\n"
    "        decode to (taken from out when out is an array).\n"
    "    deflate:\n"
    "        The words are deflate compressed (default) or raw.\n"
    "    byteorder:\n"
    "        Byte order of the 16-bit words in the data: None or '=' native,\n"
    "        '<' or '>'.\n"
    "    out:\n"
    "        None for a new array, or a writable NumPy array of the shape and\n"
    "        dtype to decode into.\n"
    "\n"
    "Returns:\n"
    "    The image, a NumPy array of shape and dtype.\n"
    "\n"
    "Raises:\n"
    "    TypeError: shape is missing.\n"
    "    ValueError: data is out, or shape, dtype, byteorder or out is invalid.\n"
    "    PixarlogError: the data is corrupt or holds no complete row.\n"
    "\n"
    "The interpreter lock is released while the data is decoded, so calls\n"
    "from several threads run in parallel.\n";

#endif  // VEXLORA_FILMCURVE_DOC_H
