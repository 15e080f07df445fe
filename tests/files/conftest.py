import sys

from support import build, htj2k, tiff

# test_imread.py and test_cli.py still import the support modules by their
# names from before tests/support/ (they are being changed elsewhere): until
# they import from `support`, those names stand for the same modules.
for name, module in {'buildtools': build, 'htj2k_tools': htj2k, 'tiff_support': tiff}.items():
    sys.modules.setdefault(name, module)
