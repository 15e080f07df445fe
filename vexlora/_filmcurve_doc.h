// Docstrings of the public functions of vexlora._filmcurve.
//
// Each starts with the signature line that CPython turns into
// __text_signature__ (and strips from __doc__).
#ifndef VEXLORA_FILMCURVE_DOC_H
#define VEXLORA_FILMCURVE_DOC_H

static const char pixarlog_version_doc[] =
    "pixarlog_version($module, /)\n--\n\nReturn pixarlog library version string.";

static const char pixarlog_check_doc[] =
    "pixarlog_check($module, data, /)\n--\n\n"
    "Return whether data is PixarLog encoded or None if unknown.";

static const char pixarlog_encode_doc[] =
    "pixarlog_encode($module, data, /, level=None, *, deflate=True, byteorder=None, "
    "out=None)\n--\n\n"
    "Return PixarLog encoded image.\n"
    "\n"
    "    The 11-bit log codes are stored as uint16 in `byteorder`\n"
    "    (default native).\n"
    "\n"
    "    ";

static const char pixarlog_decode_doc[] =
    "pixarlog_decode($module, data, /, *, shape=None, dtype=None, deflate=True, "
    "byteorder=None, out=None)\n--\n\n"
    "Return decoded PixarLog image.\n"
    "\n"
    "    Rows missing from the encoded data are zero-filled.\n"
    "\n"
    "    ";

#endif  // VEXLORA_FILMCURVE_DOC_H
