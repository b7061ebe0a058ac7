"""Makes the boot ROM simulator's modules (lab/imx_sdp) importable by the bench, which serves
that ROM as a HID device."""

import os
import sys

_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "imx_sdp"))
if _DIR not in sys.path:
    sys.path.append(_DIR)
