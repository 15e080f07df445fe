"""What the tests (and the benchmarks and demo) share: each module X.py here
wraps a reference or a build step, and X.c, where there is one, is the C
helper it compiles.

    build      what the build made, and the one C compiler of the tests
    tiff       libtiff writing and reading TIFF pages (tiff.c)
    ccitt      libtiff's fax codecs and bi-level test pages (ccitt.c)
    pixarlog   the PixarLog library alone, and libtiff's PixarLog (pixarlog.c)
    htj2k      OpenJPH's and OpenJPEG's command line tools
    corpus     files of other TIFF and JPEG 2000 writers, compared with the
               reference decoders (files/test_corpus.py, tools/coverage.py)
    peers      the other programs as readers of imwrite's files
               (files/test_imwrite_peers.py)
    entry_points   subprocess environments that see the package's entry points
    http_range     an HTTP server honouring Range requests that counts what it
               serves (files/test_czi_remote.py)

openjph_alone.cpp is a program of its own (see codecs/test_htj2k_hostile.py).
The test folders import these as `from support import tiff`: tests/ is on
sys.path through tests/conftest.py.
"""
