"""HTJ2K round trips of an RGB photograph-like frame and a 16-bit image."""

import numpy as np
from images import smooth_image, timed
from vexlora import _wavelet


def error_note(decoded, image, bits):
    if np.array_equal(decoded, image):
        return 'exact'
    diff = np.abs(decoded.astype(np.float64) - image)
    top = float((1 << bits) - 1)
    mse = float(np.mean(diff**2))
    psnr = 10 * np.log10(top * top / mse) if mse else float('inf')
    return f'max err {diff.max():.0f}, PSNR {psnr:.1f} dB'


def run(table):
    images = [
        ('RGB 8-bit', smooth_image(1080, 1920, np.uint8, samples=3)),
        ('grey 16-bit', smooth_image(2048, 2048, np.uint16)),
    ]
    for name, image in images:
        bits = 12 if image.dtype == np.uint16 else 8  # significant bits
        for case, level in [('lossless', None), ('quality 90', 90), ('quality 50', 50),
                            ('step 0.01', 0.01)]:
            encoded, tenc = timed(_wavelet.htj2k_encode, image, level,
                                  bitspersample=bits)
            decoded, tdec = timed(_wavelet.htj2k_decode, encoded)
            decoded = decoded.astype(image.dtype)
            table.append(('HTJ2K', f'{name} {case}', image.nbytes, len(encoded),
                          image.nbytes / tenc / 1e6, image.nbytes / tdec / 1e6,
                          error_note(decoded, image, bits)))
        # tiles coded and decoded on two threads: the same codestream and image
        single = _wavelet.htj2k_encode(image, bitspersample=bits, tile=(512, 512))
        encoded, tenc = timed(_wavelet.htj2k_encode, image, bitspersample=bits,
                              tile=(512, 512), numthreads=2)
        decoded, tdec = timed(_wavelet.htj2k_decode, encoded, numthreads=2)
        note = error_note(decoded.astype(image.dtype), image, bits)
        table.append(('HTJ2K', f'{name} 512x512 tiles, 2 threads', image.nbytes, len(encoded),
                      image.nbytes / tenc / 1e6, image.nbytes / tdec / 1e6,
                      note + ('' if encoded == single else ', codestream differs!')))
