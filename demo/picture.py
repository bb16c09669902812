"""The demo's picture: the recording's waveform, where the streaming engine
cut it and what it heard in each segment, and the offline engine's sentences
with their times on a lane of their own; the real-time factors in the title.

Drawn with matplotlib's Agg renderer straight into a PNG file: no display,
no pyplot state.
"""

import numpy as np

DPI = 100
HEIGHT_PX = 700
MIN_WIDTH_PX = 1600
MAX_WIDTH_PX = 16000
# Two seconds of audio an inch, so a 3 s segment keeps room for its words;
# a short recording still gets a picture of a sensible size.
PX_PER_SECOND = 50

# Margins in pixels, so that they stay the same whatever the width.
LEFT_PX, RIGHT_PX, TOP_PX, BOTTOM_PX = 120, 24, 80, 56

TEXT_PT = 9.5
CUT_COLOUR = "#9a4f2a"
TIME_PT = 7.5
ELLIPSIS = "\u2026"


def size_px(duration):
    """The picture's (width, height) in pixels for a recording this long."""
    width = int(round(duration * PX_PER_SECOND))
    return min(max(width, MIN_WIDTH_PX), MAX_WIDTH_PX), HEIGHT_PX


class _Fitter:
    """Wraps text to a box measured in pixels, with the renderer's own
    measure of each line, cutting it short with an ellipsis where the box
    has no more lines."""

    def __init__(self, renderer):
        from matplotlib.font_manager import FontProperties

        self._renderer = renderer
        self._props = {}
        self._font = FontProperties

    def width(self, text, pt):
        prop = self._props.get(pt)
        if prop is None:
            prop = self._props[pt] = self._font(size=pt)
        w, _, _ = self._renderer.get_text_width_height_descent(text, prop, ismath=False)
        return w

    def lines(self, text, pt, width_px, max_lines):
        if max_lines < 1 or width_px <= 0:
            return []
        out, cur, more = [], "", False
        for word in text.split():
            trial = f"{cur} {word}" if cur else word
            if not cur or self.width(trial, pt) <= width_px:
                cur = trial
                continue
            out.append(cur)
            cur = word
            if len(out) == max_lines:
                more = True
                break
        if cur and not more:
            out.append(cur)
        # A single word wider than the box, or the last line when words
        # did not fit, is cut short.
        out = [self._cut(l, pt, width_px) if self.width(l, pt) > width_px else l for l in out]
        if more and out and not out[-1].endswith(ELLIPSIS):
            out[-1] = self._cut(out[-1], pt, width_px)
        return out

    def _cut(self, line, pt, width_px):
        # As much of the line as fits with the ellipsis saying there was more.
        while line and self.width(line + ELLIPSIS, pt) > width_px:
            line = line[:-1].rstrip()
        return line + ELLIPSIS


def _envelope(audio, columns):
    """Per-pixel-column minimum and maximum, so that a long recording draws
    as fast as a short one and loses no peak."""
    n = len(audio)
    if n <= 2 * columns:
        t = np.arange(n)
        return t, audio, audio
    edges = np.linspace(0, n, columns + 1).astype(np.int64)
    lo = np.minimum.reduceat(audio, edges[:-1])
    hi = np.maximum.reduceat(audio, edges[:-1])
    return edges[:-1], lo, hi


def draw(path, *, audio, rate, segments, sentences, title, rtf_stream, rtf_offline):
    """Write the picture to ``path`` (PNG).

    segments: (start_s, end_s, text, is_tail) as the streaming engine cut them.
    sentences: (start_s, end_s, text) of the offline transcription."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    duration = len(audio) / rate
    span = max(duration, 0.1)
    width_px, height_px = size_px(duration)
    fig = Figure(figsize=(width_px / DPI, height_px / DPI), dpi=DPI)
    canvas = FigureCanvasAgg(fig)
    fig.subplots_adjust(
        left=LEFT_PX / width_px, right=1 - RIGHT_PX / width_px,
        top=1 - TOP_PX / height_px, bottom=BOTTOM_PX / height_px, hspace=0.12,
    )
    wave_ax, seg_ax, sent_ax = fig.subplots(
        3, 1, sharex=True, gridspec_kw={"height_ratios": [2.2, 1.2, 1.5]}
    )
    fitter = _Fitter(canvas.get_renderer())
    px_per_s = (width_px - LEFT_PX - RIGHT_PX) / span

    def rtf(v):
        return "n/a" if v is None else f"{v:.2f}"

    fig.suptitle(
        f"{title}\nreal-time factor: streaming {rtf(rtf_stream)}, offline {rtf(rtf_offline)}",
        fontsize=12, y=1 - 8 / height_px, va="top",
    )

    # Waveform, with the streaming cuts across it.
    x, lo, hi = _envelope(audio, int(px_per_s * span) or 1)
    t = x / rate
    wave_ax.fill_between(t, lo, hi, color="#3b6ea5", linewidth=0.6, step="post")
    peak = float(np.max(np.abs(audio))) if len(audio) else 0.0
    lim = max(peak * 1.1, 0.05)
    wave_ax.set_ylim(-lim, lim)
    wave_ax.set_ylabel("waveform")
    wave_ax.set_yticks([])
    wave_ax.set_xlim(0, span)

    # The streaming segments, each one's text under its stretch of audio.
    seg_ax.set_ylim(0, 1)
    seg_ax.set_yticks([])
    seg_ax.set_ylabel("streaming\nsegments")
    lane_px = seg_ax.get_position().height * height_px
    line_px = TEXT_PT * 1.3 * DPI / 72
    seg_lines = int((lane_px - 8) // line_px)
    time_px = TIME_PT * 1.3 * DPI / 72
    seg_lines = int((lane_px - time_px - 12) // line_px)
    cuts = sorted({a for a, _, _, _ in segments} | {b for _, b, _, _ in segments})
    for k, (a, b, text, tail) in enumerate(segments):
        shade = "#eef2f7" if k % 2 == 0 else "#dde5ef"
        seg_ax.axvspan(a, b, color="#f7eedd" if tail else shade, linewidth=0)
        left = a + 5 / px_per_s
        box = (b - a) * px_per_s - 10
        stamp = f"{a:.2f}\u2013{b:.2f} s" + ("  tail" if tail else "")
        if fitter.width(stamp, TIME_PT) > box:
            stamp = "tail" if tail else ""
        seg_ax.text(left, 1 - 4 / lane_px, "\n".join(fitter.lines(stamp, TIME_PT, box, 1)),
                    fontsize=TIME_PT, va="top", ha="left", color=CUT_COLOUR, clip_on=True)
        lines = fitter.lines(text if text else "(nothing recognised)", TEXT_PT, box, seg_lines)
        seg_ax.text(
            left, 1 - (8 + time_px) / lane_px, "\n".join(lines), fontsize=TEXT_PT,
            va="top", ha="left", linespacing=1.3, color="#222" if text else "#888", clip_on=True,
        )
    # The cuts run through all three lanes, so that where a segment ended
    # can be set against the speech and against the sentences.
    for x in cuts:
        for ax, alpha in ((wave_ax, 1.0), (seg_ax, 1.0), (sent_ax, 0.35)):
            ax.axvline(x, color=CUT_COLOUR, linewidth=0.9, linestyle="--", alpha=alpha)

    # The offline sentences on two alternating rows, so that a short
    # sentence's words may run on over its neighbour's time without
    # covering its neighbour's words.
    sent_ax.set_ylim(0, 1)
    sent_ax.set_yticks([])
    sent_ax.set_ylabel("offline\nsentences")
    sent_ax.set_xlabel("time (s)")
    # A tick every hundred pixels or so, whatever the width.
    sent_ax.xaxis.set_major_locator(
        MaxNLocator(nbins=max(width_px // 110, 4), steps=[1, 2, 2.5, 5, 10])
    )
    lane_px = sent_ax.get_position().height * height_px
    row_px = lane_px / 2
    sent_lines = max(int((row_px - time_px - 10) // line_px), 1)
    for k, (a, b, text) in enumerate(sentences):
        row = k % 2
        top = 1 - row * 0.5
        bar_y = top - 3 / lane_px
        sent_ax.plot([a, b], [bar_y, bar_y], color="#2f7d4f", linewidth=3, solid_capstyle="butt")
        nxt = sentences[k + 2][0] if k + 2 < len(sentences) else span
        box = (nxt - a) * px_per_s - 10
        stamp = f"{a:.2f}\u2013{b:.2f} s"
        sent_ax.text(a, bar_y - 4 / lane_px, "\n".join(fitter.lines(stamp, TIME_PT, box, 1)),
                     fontsize=TIME_PT, va="top", ha="left", color="#2f7d4f", clip_on=True)
        lines = fitter.lines(text if text else "(nothing recognised)", TEXT_PT, box, sent_lines)
        sent_ax.text(a, bar_y - (6 + time_px) / lane_px, "\n".join(lines), fontsize=TEXT_PT,
                     va="top", ha="left", linespacing=1.3, clip_on=True)
    sent_ax.axhline(0.5, color="#ccc", linewidth=0.5)

    fig.savefig(path, dpi=DPI, format="png")
    return width_px, height_px
