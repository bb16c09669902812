"""The demo's picture: the recording's waveform, where the streaming engine
cut it and what it heard in each segment, and the offline engine's sentences
with their times on a lane of their own; the real-time factors in the title.

The timeline is wrapped into rows of a fixed span (30 s), so that a picture
of any length keeps the same scale and stays as wide as a screen; rows go
onto pages of at most ten (five minutes), the first page with an overview of
the whole recording when there is more than one row. Every text is drawn
whole: the lanes grow to the most lines any text needs, nothing is cut short.

Drawn with matplotlib's own renderers, straight to a file, PNG, SVG or PDF:
no display, no pyplot state. A PDF holds all pages; PNG and SVG pages after
the first go to NAME-2.png, NAME-3.png and so on beside the first.
"""

import os
import tempfile
from pathlib import Path

import numpy as np

DPI = 100
WIDTH_PX = 2000
ROW_S = 30.0
ROWS_PER_PAGE = 10

# Margins and lane heights in pixels, so that they stay the same whatever
# the picture's length.
LEFT_PX, RIGHT_PX = 110, 30
TITLE_PX = 64
OVERVIEW_PX = 70
WAVE_PX = 80
AXIS_PX = 30
ROW_GAP_PX = 18
PAD_PX = 6

TEXT_PT = 9.5
TIME_PT = 7.5
CUT_COLOUR = "#9a4f2a"
SENTENCE_COLOUR = "#2f7d4f"
# A text box narrower than this takes the room up to its neighbour's words.
MIN_BOX_PX = 70
# Texts on one lane stay at least this far apart.
GAP_PX = 6


def _line_px(pt):
    return pt * 1.3 * DPI / 72


class _Fitter:
    """Wraps text to a box measured in pixels, with the renderer's own
    measure of each line. A word wider than the box stands on a line of its
    own, whole."""

    def __init__(self):
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
        from matplotlib.font_manager import FontProperties

        self._renderer = FigureCanvasAgg(Figure(dpi=DPI)).get_renderer()
        self._props = {}
        self._font = FontProperties

    def width(self, text, pt):
        prop = self._props.get(pt)
        if prop is None:
            prop = self._props[pt] = self._font(size=pt)
        w, _, _ = self._renderer.get_text_width_height_descent(text, prop, ismath=False)
        return w

    def lines(self, text, pt, width_px):
        out, cur = [], ""
        for word in text.split():
            trial = f"{cur} {word}" if cur else word
            if not cur or self.width(trial, pt) <= width_px:
                cur = trial
            else:
                out.append(cur)
                cur = word
        if cur:
            out.append(cur)
        return out or [""]


def _envelope(audio, columns):
    """Per-pixel-column minimum and maximum, so that a long recording draws
    as fast as a short one and loses no peak."""
    n = len(audio)
    if n <= 2 * columns:
        return np.arange(n), audio, audio
    edges = np.linspace(0, n, columns + 1).astype(np.int64)
    lo = np.minimum.reduceat(audio, edges[:-1])
    hi = np.maximum.reduceat(audio, edges[:-1])
    return edges[:-1], lo, hi


def _clock(seconds):
    cs = int(round(seconds * 100))
    h, rest = divmod(cs, 360000)
    m, rest = divmod(rest, 6000)
    s = rest / 100
    return f"{h}:{m:02d}:{s:05.2f}" if h else f"{m}:{s:05.2f}"


def _tick(seconds):
    s = int(round(seconds))
    h, rest = divmod(s, 3600)
    m, s = divmod(rest, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m}:{s:02d}"


def _fragments(sentences, rows):
    """Each sentence's part in each row it reaches: (row, start_s, end_s,
    text). With word times the words go to the row they start in; without,
    the whole sentence stays in the row it starts in."""
    out = []
    for a, b, text, words in sentences:
        split = text.split()
        first, last = int(a // ROW_S), int(max(b - 1e-6, a) // ROW_S)
        if first == last or len(words) != len(split):
            out.append((min(first, rows - 1), a, b, text))
            continue
        by_row = {}
        for w, (ws, we) in zip(split, words):
            by_row.setdefault(min(int(ws // ROW_S), rows - 1), []).append((w, ws, we))
        for r, ws in sorted(by_row.items()):
            out.append((r, ws[0][1], ws[-1][2], " ".join(w for w, _, _ in ws)))
    return out


def _rows(duration):
    """How many rows of ROW_S seconds a recording of ``duration`` takes."""
    return max(int(np.ceil(max(duration, 0.1) / ROW_S)), 1)


def _lanes(blocks):
    """Puts each block (left px, right px), taken in order, on the first
    lane where it clears the blocks before it by GAP_PX; returns the lane
    of each and how many there are."""
    ends, lanes = [], []
    for left, right in blocks:
        for k, end in enumerate(ends):
            if left >= end + GAP_PX:
                ends[k] = right
                lanes.append(k)
                break
        else:
            ends.append(right)
            lanes.append(len(ends) - 1)
    return lanes, len(ends)


class _Layout:
    """Where everything goes; measured once, before anything is drawn.
    Every text is a block as wide as its widest line (or its times) and
    starts at its own time, moved left where it would run past its row's
    end; a block that would touch one before it goes on a lane below, so
    that no text is drawn over another."""

    def __init__(self, fitter, duration, segments, fragments):
        self.rows = _rows(duration)
        self.px_per_s = (WIDTH_PX - LEFT_PX - RIGHT_PX) / ROW_S
        self.fitter = fitter
        # Streaming segments: each text in the room of its own segment.
        seg_lines = 1
        self.segment_text, self.segment_stamp, placed = [], [], []
        for a, b, text, tail in segments:
            row_end = (int(a // ROW_S) + 1) * ROW_S
            box = max((min(b, row_end) - a) * self.px_per_s - 10, MIN_BOX_PX)
            lines = fitter.lines(text or "(nothing recognised)", TEXT_PT, box)
            stamp = f"{_clock(a)}\u2013{_clock(b)}" + ("  tail" if tail else "")
            shown = fitter.width(stamp, TIME_PT) <= box
            width = max([fitter.width(l, TEXT_PT) for l in lines]
                        + [fitter.width(stamp, TIME_PT) if shown else 0])
            seg_lines = max(seg_lines, len(lines))
            self.segment_text.append(lines)
            self.segment_stamp.append(stamp if shown else None)
            placed.append((a + 5 / self.px_per_s, width, row_end))
        self.segment_at, self.seg_lanes = self._place(placed)
        self.seg_lane_px = int(PAD_PX * 2 + _line_px(TIME_PT) + seg_lines * _line_px(TEXT_PT))
        self.seg_px = self.seg_lanes * self.seg_lane_px
        # Offline sentences: a text may take the room up to the start of
        # the part after next, running on over its neighbour's time, which
        # then goes on the next lane.
        sent_lines = 1
        by_row = {}
        for f in fragments:
            by_row.setdefault(f[0], []).append(f)
        texts, placed = [], []
        for r, frs in sorted(by_row.items()):
            row_end = (r + 1) * ROW_S
            for k, (_, a, b, text) in enumerate(frs):
                nxt = frs[k + 2][1] if k + 2 < len(frs) else row_end
                box = (min(nxt, row_end) - a) * self.px_per_s - 8
                if box < MIN_BOX_PX:
                    box = max((row_end - a) * self.px_per_s - 8, MIN_BOX_PX)
                lines = fitter.lines(text or "(nothing recognised)", TEXT_PT, box)
                stamp = f"{_clock(a)}\u2013{_clock(b)}"
                width = max([fitter.width(l, TEXT_PT) for l in lines]
                            + [fitter.width(stamp, TIME_PT)])
                sent_lines = max(sent_lines, len(lines))
                texts.append((r, a, b, lines))
                placed.append((a, width, row_end))
        at, self.sent_lanes = self._place(placed)
        self.sent_lanes = max(self.sent_lanes, 1)
        self.fragment_text = [(r, lane, a, b, lines, x)
                              for (r, a, b, lines), (x, lane) in zip(texts, at)]
        self.sub_px = int(PAD_PX * 2 + _line_px(TIME_PT) + sent_lines * _line_px(TEXT_PT))
        self.sent_px = self.sent_lanes * self.sub_px
        self.row_px = WAVE_PX + self.seg_px + self.sent_px + AXIS_PX + ROW_GAP_PX

    def _place(self, placed):
        """placed: (start s, width px, end of its row s) of each block, in
        order. Returns [(left s, lane)] and the number of lanes the most
        crowded row needs; each row starts its lanes afresh."""
        lefts, by_row = [], {}
        for i, (start, width, row_end) in enumerate(placed):
            row0 = row_end - ROW_S
            # Near the row's end the text moves left to keep inside it.
            left = max(min(start, row_end - (width + 4) / self.px_per_s), row0)
            lefts.append(left)
            x = (left - row0) * self.px_per_s
            by_row.setdefault(row0, []).append((i, (x, x + width)))
        lanes, count = [0] * len(placed), 1
        for items in by_row.values():
            got, n = _lanes([block for _, block in items])
            count = max(count, n)
            for (i, _), lane in zip(items, got):
                lanes[i] = lane
        return list(zip(lefts, lanes)), count

    def pages(self):
        """[(first row, rows on the page, height px)]."""
        out = []
        for p, first in enumerate(range(0, self.rows, ROWS_PER_PAGE)):
            n = min(ROWS_PER_PAGE, self.rows - first)
            top = TITLE_PX + (OVERVIEW_PX + ROW_GAP_PX if p == 0 and self.rows > 1 else 0)
            out.append((first, n, top + n * self.row_px + 10))
        return out


def _page(layout, first, n, height, *, page, pages, audio, rate, peak, segments, title, rtf_line):
    from matplotlib.figure import Figure

    fig = Figure(figsize=(WIDTH_PX / DPI, height / DPI), dpi=DPI)
    duration = len(audio) / rate
    plot_w = (WIDTH_PX - LEFT_PX - RIGHT_PX) / WIDTH_PX

    def axes(top_px, h_px):
        # Positions in pixels from the top, as figure fractions.
        return fig.add_axes(
            [LEFT_PX / WIDTH_PX, 1 - (top_px + h_px) / height, plot_w, h_px / height]
        )

    head = title if pages == 1 else f"{title}  (page {page + 1} of {pages})"
    fig.text(0.5, 1 - 8 / height, f"{head}\n{rtf_line}", fontsize=12, va="top", ha="center")
    y = TITLE_PX
    lim = max(peak * 1.1, 0.05)

    if page == 0 and layout.rows > 1:
        ax = axes(y, OVERVIEW_PX)
        x, lo, hi = _envelope(audio, WIDTH_PX)
        ax.fill_between(x / rate, lo, hi, color="#3b6ea5", linewidth=0.4, step="post")
        for r in range(layout.rows):
            if r % 2:
                ax.axvspan(r * ROW_S, (r + 1) * ROW_S, color="#eee", linewidth=0, zorder=0)
        # Each page's start is marked; its number is written where it
        # clears the one before it.
        page_px = ROWS_PER_PAGE * ROW_S / max(duration, 0.1) * plot_w * WIDTH_PX
        label_px = layout.fitter.width(f" page {pages}", TIME_PT) + GAP_PX
        every = max(1, int(np.ceil(label_px / page_px)))
        for p, first_row in enumerate(range(0, layout.rows, ROWS_PER_PAGE)):
            ax.axvline(first_row * ROW_S, color="#666", linewidth=0.8)
            if p % every == 0:
                ax.text(first_row * ROW_S, lim, f" page {p + 1}", fontsize=TIME_PT, va="top")
        ax.set_xlim(0, max(duration, 0.1))
        ax.set_ylim(-lim, lim)
        ax.set_yticks([])
        ax.set_ylabel("whole\nrecording")
        ax.xaxis.set_major_formatter(lambda v, _: _tick(v))
        ax.tick_params(labelsize=TIME_PT)
        y += OVERVIEW_PX + ROW_GAP_PX

    cuts = sorted({s[0] for s in segments} | {s[1] for s in segments})
    for r in range(first, first + n):
        t0, t1 = r * ROW_S, (r + 1) * ROW_S
        wave = axes(y, WAVE_PX)
        seg = axes(y + WAVE_PX, layout.seg_px)
        sent = axes(y + WAVE_PX + layout.seg_px, layout.sent_px)
        for ax in (wave, seg, sent):
            ax.set_xlim(t0, t1)
            ax.set_yticks([])
        for ax in (wave, seg):
            ax.set_xticks([])
        a0, a1 = int(t0 * rate), min(int(t1 * rate), len(audio))
        if a1 > a0:
            x, lo, hi = _envelope(audio[a0:a1], int(WIDTH_PX - LEFT_PX - RIGHT_PX))
            wave.fill_between((x + a0) / rate, lo, hi, color="#3b6ea5", linewidth=0.6,
                              step="post")
        wave.set_ylim(-lim, lim)
        wave.set_ylabel("waveform", fontsize=8)
        if duration < t1:
            # Past the end of the recording.
            for ax in (wave, seg, sent):
                ax.axvspan(duration, t1, color="#f4f4f4", linewidth=0, zorder=0)

        seg.set_ylim(0, layout.seg_px)
        seg.invert_yaxis()
        seg.set_ylabel("streaming\nsegments", fontsize=8)
        for k, ((a, b, text, tail), lines, stamp, (left, lane)) in enumerate(
            zip(segments, layout.segment_text, layout.segment_stamp, layout.segment_at)
        ):
            if b <= t0 or a >= t1:
                continue
            shade = "#f7eedd" if tail else ("#eef2f7" if k % 2 == 0 else "#dde5ef")
            seg.axvspan(max(a, t0), min(b, t1), color=shade, linewidth=0)
            if not t0 <= a < t1:
                continue
            top = lane * layout.seg_lane_px + PAD_PX
            if stamp:
                seg.text(left, top, stamp, fontsize=TIME_PT, va="top", ha="left",
                         color=CUT_COLOUR)
            seg.text(left, top + _line_px(TIME_PT), "\n".join(lines), fontsize=TEXT_PT,
                     va="top", ha="left", linespacing=1.3,
                     color="#222" if text else "#888")

        sent.set_ylim(0, layout.sent_px)
        sent.invert_yaxis()
        sent.set_ylabel("offline\nsentences", fontsize=8)
        for lane in range(1, layout.sent_lanes):
            sent.axhline(lane * layout.sub_px, color="#ccc", linewidth=0.5)
        for row, sub, a, b, lines, x in layout.fragment_text:
            if row != r:
                continue
            top = sub * layout.sub_px
            bar = top + 3
            sent.plot([max(a, t0), min(b, t1)], [bar, bar], color=SENTENCE_COLOUR,
                      linewidth=3, solid_capstyle="butt")
            sent.text(x, bar + 3, f"{_clock(a)}\u2013{_clock(b)}", fontsize=TIME_PT,
                      va="top", ha="left", color=SENTENCE_COLOUR)
            sent.text(x, bar + 3 + _line_px(TIME_PT), "\n".join(lines), fontsize=TEXT_PT,
                      va="top", ha="left", linespacing=1.3)
        sent.set_xticks(np.arange(t0, t1 + 0.01, 2.0))
        sent.xaxis.set_major_formatter(lambda v, _: _tick(v))
        sent.tick_params(labelsize=TIME_PT)

        # The cuts run through all three lanes, so that where a segment ended
        # can be set against the speech and against the sentences.
        for x in cuts:
            if t0 <= x <= t1:
                for ax, alpha in ((wave, 1.0), (seg, 1.0), (sent, 0.35)):
                    ax.axvline(x, color=CUT_COLOUR, linewidth=0.9, linestyle="--", alpha=alpha)
        y += layout.row_px
    return fig


def page_paths(path, count, fmt):
    """The files the pages go to: all in one for a PDF, else the first at
    ``path`` and the others beside it, NAME-2.EXT and on."""
    p = Path(path)
    if fmt == "pdf":
        return [p]
    return [p] + [p.with_name(f"{p.stem}-{k}{p.suffix}") for k in range(2, count + 1)]


def _atomic(path, write):
    # Written beside its place and renamed into it, so that a picture being
    # drawn by another run is never seen half written.
    path = Path(path)
    fd, tmp = tempfile.mkstemp(prefix=f".{path.name}.", dir=path.parent)
    os.close(fd)
    try:
        write(tmp)
        # A temporary file is made readable by its owner alone; the picture
        # gets the permissions any new file of the user's gets.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def draw(path, *, fmt, audio, rate, segments, sentences, title, rtf_stream, rtf_offline):
    """Write the picture to ``path`` as ``fmt`` ("png", "svg" or "pdf").
    Returns [(file, width px, height px)] per page.

    segments: (start_s, end_s, text, is_tail) as the streaming engine cut them.
    sentences: (start_s, end_s, text, [(start_s, end_s) per word]) of the
    offline transcription; the word times may be empty."""
    fitter = _Fitter()
    duration = len(audio) / rate
    layout = _Layout(fitter, duration, segments, _fragments(sentences, _rows(duration)))
    pages = layout.pages()

    def rtf(v):
        return "n/a" if v is None else f"{v:.2f}"

    rtf_line = f"real-time factor: streaming {rtf(rtf_stream)}, offline {rtf(rtf_offline)}"
    # Each page is drawn when it is written, so that a long recording never
    # holds all its pages at once.
    # Without a copy of the samples (np.abs would make one per page).
    peak = max(float(audio.max()), -float(audio.min())) if len(audio) else 0.0

    def page(k):
        first, n, height = pages[k]
        return _page(layout, first, n, height, page=k, pages=len(pages), audio=audio, rate=rate,
                     peak=peak, segments=segments, title=title, rtf_line=rtf_line)

    files = page_paths(path, len(pages), fmt)
    if fmt == "pdf":
        from matplotlib.backends.backend_pdf import PdfPages

        def write_pdf(tmp):
            with PdfPages(tmp) as pdf:
                for k in range(len(pages)):
                    pdf.savefig(page(k))

        _atomic(files[0], write_pdf)
        return [(files[0], WIDTH_PX, pages[0][2])]
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    out = []
    for k, file in enumerate(files):
        fig = page(k)
        FigureCanvasAgg(fig)
        _atomic(file, lambda tmp, fig=fig: fig.savefig(tmp, dpi=DPI, format=fmt))
        out.append((file, WIDTH_PX, pages[k][2]))
    return out
