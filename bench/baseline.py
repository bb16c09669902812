"""The yardstick the benchmark measures the module against: the engines
written as plain Python, the natural way. It is the reference of the
module's steps (reference/zorvan3_asr_17b.py) itself, which the trace
differential holds the module to event by event, so that what is measured
and what is checked cannot drift apart.

Kept for comparison only; never installed, never imported by the module.
Like the module, the reference imports the host and toolkit names from the
host folder on sys.path and looks them up as module globals at each use.
"""

import os
import sys

_REFERENCE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "reference")
if _REFERENCE not in sys.path:
    sys.path.insert(0, _REFERENCE)

from zorvan3_asr_17b import *  # noqa: E402,F401,F403
from zorvan3_asr_17b import SAMPLE_RATE, _Zorvan3ASR17BMixin  # noqa: E402,F401
