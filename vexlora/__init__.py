"""Image codecs for TIFF, CZI and JPEG 2000 pixel data.

The codecs live in extension modules: vexlora._slidepack (ZSTD1 and CHUNKED),
vexlora._faxbits (CCITT fax), vexlora._filmcurve (PixarLog) and
vexlora._wavelet (HTJ2K).
"""
