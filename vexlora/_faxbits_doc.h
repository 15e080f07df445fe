// Docstrings of the public functions of vexlora._faxbits.
//
// Each starts with the signature line that CPython turns into
// __text_signature__ (and strips from __doc__).
#ifndef VEXLORA_FAXBITS_DOC_H
#define VEXLORA_FAXBITS_DOC_H

// In each signature line, "$module" marks the bound module and "/" ends the positional-only
// parameters. The "--" followed by a blank line separates the signature from the text.
static const char ccitt_version_doc[] =
    "ccitt_version($module, /)\n--\n\nReturn ccitt library version string.";

// For any byte input, the shown ccitt_check returns None, the "unknown" answer.
static const char ccitt_check_doc[] =
    "ccitt_check($module, data, /)\n--\n\nReturn whether data is encoded or None if unknown.";

// level may be passed positionally or by keyword. axis and out follow "*" and are keyword-only,
// matching the parser format "O|O$OO".
static const char ccittrle_encode_doc[] =
    "ccittrle_encode($module, data, /, level=None, *, axis=None, out=None)\n--\n\n"
    "Return CCITTRLE encoded data.";

static const char ccittfax3_encode_doc[] =
    "ccittfax3_encode($module, data, /, level=None, *, axis=None, out=None)\n--\n\n"
    "Return CCITTFAX3 encoded data.";

static const char ccittfax4_encode_doc[] =
    "ccittfax4_encode($module, data, /, level=None, *, axis=None, out=None)\n--\n\n"
    "Return CCITTFAX4 encoded data.";

// The 0 defaults mean the dimension is unknown. The decoder then infers the height and, for an
// array out, the width.
static const char ccittrle_decode_doc[] =
    "ccittrle_decode($module, data, /, height=0, width=0, *, out=None)\n--\n\n"
    "Return decoded CCITTRLE data.";

// t4options is keyword-only and defaults to 0, like the parser's "$i".
static const char ccittfax3_decode_doc[] =
    "ccittfax3_decode($module, data, /, height=0, width=0, *, t4options=0, out=None)\n--\n\n"
    "Return decoded CCITTFAX3 data.";

static const char ccittfax4_decode_doc[] =
    "ccittfax4_decode($module, data, /, height=0, width=0, *, out=None)\n--\n\n"
    "Return decoded CCITTFAX4 data.";

#endif  // VEXLORA_FAXBITS_DOC_H
