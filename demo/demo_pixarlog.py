"""PixarLog round trips of an RGB image in 8-bit, 16-bit and float samples."""

import numpy as np
from images import smooth_image, timed
from vexlora import _filmcurve


def run(table):
    for dtype, bits in ((np.uint8, None), (np.uint16, 16), (np.float32, None)):
        image = smooth_image(1024, 1024, dtype, samples=3, bits=bits)
        encoded, tenc = timed(_filmcurve.pixarlog_encode, image)
        decoded, tdec = timed(_filmcurve.pixarlog_decode, encoded, shape=image.shape,
                              dtype=image.dtype)
        if dtype == np.uint8:
            note = 'exact' if np.array_equal(decoded, image) else 'MISMATCH'
        elif dtype == np.uint16:
            error = np.abs(decoded.astype(np.int32) - image.astype(np.int32)).max()
            note = f'max error {error} of 65535'
        else:
            # the log scale keeps a relative precision; below ~0.018 it is linear
            inrange = (image > 0.02) & (image < 24)
            error = np.abs(decoded - image)[inrange] / image[inrange]
            note = f'max rel. error {error.max():.2%}'
        table.append(('PixarLog', f'RGB {np.dtype(dtype).name}', image.nbytes, len(encoded),
                      image.nbytes / tenc / 1e6, image.nbytes / tdec / 1e6, note))
