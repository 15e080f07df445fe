"""imread of TIFF and JPEG 2000 files that other writers made (libtiff's
tiffcp, ImageMagick, GDAL, vips, OpenJPEG, OpenJPH), every page compared
with the reference decoder's (libtiff, opj_decompress, ojph_expand).

The table of cases and their expected outcomes is support/corpus.py's;
a writer that is not installed skips its cases."""

import numpy
import pytest

from support import build, corpus


@pytest.fixture(scope='session')
def sources(tmp_path_factory):
    return corpus.Sources(tmp_path_factory.mktemp('corpus'))


@pytest.mark.parametrize('case', corpus.CASES, ids=str)
def test_reads_as_the_reference(case, sources, tmp_path):
    if case.executable is None:
        pytest.skip(f'{case.writer} is not installed')
    if case.suffix != '.tif' and (corpus.j2k_tools.OPJ_DECOMPRESS is None
                                  or corpus.j2k_tools.OJPH_EXPAND is None):
        pytest.skip('opj_decompress or ojph_expand is not installed')
    if case.writer == 'ojph':
        # (HTJ2K decodes through vexlora._wavelet, which needs OpenJPH 0.31)
        build.import_module('_wavelet')
    try:
        path = case.write(sources, tmp_path)
    except corpus.WriterFailed as error:
        # an option this build of the writer lacks (an older libtiff, GDAL
        # without a driver): nothing to read
        pytest.skip(str(error))
    result = corpus.outcome(path, tmp_path)
    assert corpus.matches(result, case.expect), result
    if case.suffix == '.tif' and result == corpus.EXACT:
        check_regions(path)


def check_regions(path):
    """Regions of every page, off the strips' and tiles' edges, read as the
    whole page sliced."""
    from vexlora.io.sources import open_source
    from vexlora.io.tiff import Tiff
    with open_source(path) as source:
        for page in Tiff(source).pages():
            whole = page.read()
            height, width = whole.shape[:2]
            for x, y, w, h in [(width // 3, height // 4, width // 2, height // 2),
                               (1, 1, width - 1, height - 2)]:
                got = page.read(region=(x, y, w, h))
                numpy.testing.assert_array_equal(got, whole[y:y + h, x:x + w],
                                                 err_msg=f'page {page.index}')


def test_a_differing_sample_is_a_mismatch(sources, tmp_path, monkeypatch):
    # the comparison itself: one sample off is reported, with where it is
    import vexlora.io
    case = corpus.Case('tiffcp', ('-c', 'lzw'), 'gray8')
    if case.executable is None:
        pytest.skip('tiffcp is not installed')
    path = case.write(sources, tmp_path)
    assert corpus.outcome(path, tmp_path) == corpus.EXACT
    imread = vexlora.io.imread

    def off_by_one(file, /, **kwargs):
        image = imread(file, **kwargs)
        image[3, 4] ^= 1
        return image
    monkeypatch.setattr(vexlora.io, 'imread', off_by_one)
    assert corpus.outcome(path, tmp_path).startswith(
        'mismatch: page 0: 1 of 1665 samples differ, first at (3, 4)')
