"""Realistic test images and timing for the demos and benchmarks."""
import time

import numpy as np


def timed(func, *args, repeat=3, **kwargs):
    """(result, best time in seconds) of `repeat` calls."""
    best, result = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        result = func(*args, **kwargs)
        t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    return result, best


def smooth_image(height, width, dtype=np.uint16, samples=None, seed=0, bits=None):
    """A smooth signal (blurred blobs and gradients) plus sensor noise.

    Integer images use `bits` significant bits (default: 12 for 16-bit
    images, as from a scientific camera, else the full dtype).
    """
    rng = np.random.default_rng(seed)
    y = np.linspace(0, 1, height, dtype=np.float32)[:, None]
    x = np.linspace(0, 1, width, dtype=np.float32)[None, :]
    signal = 0.35 + 0.25 * np.sin(6.1 * x + 2.3 * y) * np.cos(4.7 * y - 1.1 * x)
    for _ in range(12):
        cy, cx, r = rng.random(3)
        signal = signal + 0.2 * np.exp(-((y - cy) ** 2 + (x - cx) ** 2) / (0.01 + 0.05 * r))
    signal = np.clip(signal / signal.max(), 0, 1)
    if samples:
        signal = np.stack([signal ** (1 + 0.3 * s) for s in range(samples)], axis=-1)
    if np.dtype(dtype).kind == 'f':
        noise = rng.normal(0, 0.01, signal.shape).astype(np.float32)
        return (signal + noise).astype(dtype)
    if bits is None:
        bits = 12 if np.dtype(dtype).itemsize == 2 else np.dtype(dtype).itemsize * 8
    top = min(np.iinfo(dtype).max, (1 << bits) - 1)
    noise = rng.normal(0, 0.004 * top, signal.shape)
    return np.clip(signal * 0.9 * top + noise, 0, top).astype(dtype)
