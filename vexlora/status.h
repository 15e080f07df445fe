/* How vexlora's libraries report failures (header only, C and C++, no
 * Python).
 *
 * Every library under vexlora/ (ccitt/, pixarlog/, czi/, j2k/, engine/)
 * reports a failure in one shape, a vx_status: what kind of failure it is
 * (a VX_* result code), the function that failed, and a text that the
 * library itself gives. The libraries name their own failures; the
 * binding modules never spell out a library's texts. The frame
 * (_frame.hpp) has the one mapper from a vx_status to a Python exception.
 *
 * Result codes: one numbering for all libraries, below. Functions that
 * return a count return it (zero or more) on success and a negative code on
 * failure.
 *   - The ccitt library's codes (CCITT_OK to CCITT_OUTPUT_TOO_SMALL) are
 *     fixed by its exported C interface; they are exactly these numbers.
 *   - The pixarlog library's codes are fixed by its exported C interface
 *     too, with other numbers (PIXARLOG_VALUE_ERROR is -3, where
 *     VX_VALUE_ERROR is -4). They stay as they are; pixarlog_status_code()
 *     gives the VX_* code of each.
 *   - Every other library (czi/, j2k/, engine/) uses these numbers.
 *
 * The status record is filled by C and C++ libraries without the
 * interpreter: plain data, three fields, no allocation. Its texts are
 * static (string literals, or texts a library keeps for the life of the
 * process, such as libzstd's error names); a library whose texts are not
 * static (a C++ exception's what()) is wrapped by a caller that copies the
 * text (vx::Failure in _frame.hpp).
 *
 * How the frame raises a status (vx::raise_status):
 *   - with `func`: the result of that library function, raised as the
 *     codec's exception class, "<func> returned <text>" in the form the
 *     class gives its messages, whatever the code, since the codec's
 *     exception is what callers of those functions have always been given;
 *     VX_MEMORY_ERROR (a failed allocation) as a subclass of that class and
 *     of MemoryError, which both kinds of handler catch;
 *   - without `func`, by code: VX_MEMORY_ERROR raises MemoryError(text)
 *     (the text names the buffer), VX_VALUE_ERROR ValueError(text),
 *     VX_RUNTIME_ERROR (the exception of a C++ library underneath) the
 *     codec's exception class with the text, chained from a RuntimeError of
 *     the same text, and every other code the codec's exception class with
 *     the text. */
#ifndef VEXLORA_STATUS_H
#define VEXLORA_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define VX_OK 0
#define VX_ERROR -1            /* a failure of no other kind */
#define VX_MEMORY_ERROR -2     /* a work buffer or context could not be allocated */
#define VX_RUNTIME_ERROR -3    /* a library underneath failed (zlib, libzstd, OpenJPH) */
#define VX_VALUE_ERROR -4      /* an argument is invalid */
#define VX_INPUT_CORRUPT -5    /* the input cannot be decoded */
#define VX_OUTPUT_TOO_SMALL -6 /* the output cannot hold the result */

/* A failure, or none (code VX_OK). */
typedef struct vx_status {
    int code;         /* VX_OK, or the negative VX_* code of the failure */
    const char *func; /* the function whose result this is, or NULL */
    const char *text; /* static: the library's name of the failure, or a message */
} vx_status;

/* The status of no failure. */
static inline vx_status vx_status_ok(void) {
    vx_status s = {VX_OK, 0, ""};
    return s;
}

/* The status of a failure. */
static inline vx_status vx_status_make(int code, const char *func, const char *text) {
    vx_status s = {code, func, text};
    return s;
}

#ifdef __cplusplus
}

#include <exception>
#include <new>
#include <string>

namespace vx {

// A failure found by C++ code while the interpreter lock is released, kept
// until the lock is held again and the frame raises it (vx::raise_status).
// A vx_status whose text may be a copy it owns: C++ libraries (OpenJPH)
// describe their failures in exceptions whose texts die with them. Python
// free, so that libraries may record into one too. The first failure
// recorded wins (later ones are usually consequences). Recording never
// throws; a text that cannot be copied is dropped.
class Failure {
  public:
    // A library's status, whose text is static.
    void status(const vx_status &s) noexcept {
        if (start(s.code))
            status_ = s;
    }
    // A failure of `code` without a function; the text is copied.
    void failed(int code, const char *text) noexcept {
        if (start(code))
            copy(text);
    }
    // The codec's exception with the text.
    void message(const char *text) noexcept { failed(VX_ERROR, text); }
    // MemoryError, the text naming the buffer that could not be allocated.
    void memory(const char *text) noexcept { failed(VX_MEMORY_ERROR, text); }
    // ValueError, for what shows only once the data is read.
    void value(const char *text) noexcept { failed(VX_VALUE_ERROR, text); }
    // The failure of a C++ library underneath, in its own words.
    void runtime(const char *text) noexcept { failed(VX_RUNTIME_ERROR, text); }
    // Records the C++ exception being handled; call only inside catch (...).
    // C++ libraries throw std::bad_alloc when memory runs out and some
    // std::exception for everything else.
    void from_current_exception() noexcept {
        try {
            throw;
        } catch (const std::bad_alloc &e) {
            memory(e.what());
        } catch (const std::exception &e) {
            runtime(e.what());
        } catch (...) {
            runtime("Unknown exception");
        }
    }

    explicit operator bool() const noexcept { return status_.code != VX_OK; }
    int code() const noexcept { return status_.code; }
    // The failure; its text lives as long as this record.
    vx_status get() const noexcept {
        vx_status s = status_;
        if (copied_)
            s.text = text_.c_str();
        return s;
    }

  private:
    bool start(int code) noexcept {
        if (status_.code != VX_OK || code == VX_OK)
            return false;
        status_.code = code;
        return true;
    }
    void copy(const char *text) noexcept {
        try {
            text_ = text != nullptr ? text : "";
            copied_ = true;
        } catch (...) {
            status_.text = "";
        }
    }

    vx_status status_ = {VX_OK, nullptr, ""};
    std::string text_;
    bool copied_ = false;
};

}  // namespace vx
#endif

#endif /* VEXLORA_STATUS_H */
