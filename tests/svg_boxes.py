#!/usr/bin/env python3
"""Checks the layout of a kaltor heat map from the SVG file alone.

    svg_boxes.py FILE

Every text, legend swatch, the colour scale and the matrix are boxes: each
must lie inside the viewBox and apart from every other (a cell's figure
inside its own cell instead). A text's box is estimated from its font size
and its characters: at most 0.65 of the size wide a character (0.72 in
bold), 0.95 of the size above the baseline and 0.3 below. The legend draws
what the picture draws: the diagonal as its "self" swatch, a pair not
measured as its "unmeasured" one. Prints "ok: ..." and exits 0, or prints
every fault and exits 1.
"""
import sys
import xml.etree.ElementTree as ET

NS = "{http://www.w3.org/2000/svg}"
CHAR_EM, BOLD_CHAR_EM, ASCENT, DESCENT = 0.65, 0.72, 0.95, 0.3


def inherited(elem, parents, name, default=None):
    while elem is not None:
        if elem.get(name) is not None:
            return elem.get(name)
        elem = parents.get(elem)
    return default


def text_box(t, parents):
    size = float(inherited(t, parents, "font-size", "16"))
    bold = inherited(t, parents, "font-weight", "normal") == "bold"
    anchor = inherited(t, parents, "text-anchor", "start")
    if inherited(t, parents, "dominant-baseline") is not None:
        raise ValueError("a text placed by dominant-baseline: its box depends on the renderer")
    text = "".join(t.itertext())
    w = len(text) * size * (BOLD_CHAR_EM if bold else CHAR_EM)
    x, y = float(t.get("x", "0")), float(t.get("y", "0"))
    x0 = {"start": x, "middle": x - w / 2, "end": x - w}[anchor]
    return (x0, y - ASCENT * size, x0 + w, y + DESCENT * size), text


def rect_box(r):
    x, y = float(r.get("x", "0")), float(r.get("y", "0"))
    return (x, y, x + float(r.get("width")), y + float(r.get("height")))


def line_box(l):
    xs = sorted([float(l.get("x1")), float(l.get("x2"))])
    ys = sorted([float(l.get("y1")), float(l.get("y2"))])
    return (xs[0], ys[0] - 1, xs[1], ys[1] + 1)


def union(boxes):
    return (min(b[0] for b in boxes), min(b[1] for b in boxes),
            max(b[2] for b in boxes), max(b[3] for b in boxes))


def meet(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def inside(a, b, slack=0.0):
    return (a[0] >= b[0] - slack and a[1] >= b[1] - slack and
            a[2] <= b[2] + slack and a[3] <= b[3] + slack)


def check(path):
    root = ET.parse(path).getroot()
    parents = {c: p for p in root.iter() for c in p}
    vb = [float(v) for v in root.get("viewBox").split()]
    picture = (vb[0], vb[1], vb[0] + vb[2], vb[1] + vb[3])
    faults = []
    boxes = []  # (what, box)
    cells, selfs, unmeasured, scale, figures = [], [], [], [], []
    swatches = {}
    for e in root.iter():
        tag = e.tag.replace(NS, "")
        cls = e.get("class", "")
        if tag == "text":
            box, text = text_box(e, parents)
            if cls == "figure":
                figures.append((box, text))
            else:
                boxes.append(("text %r" % text[:60], box))
        elif tag == "rect" and cls in ("cell", "self"):
            cells.append(rect_box(e))
            if cls == "self":
                selfs.append((e.get("fill"), e.get("stroke")))
            elif e.get("data-measured") == "no":
                unmeasured.append(e.get("fill"))
        elif tag == "rect" and cls == "scale":
            scale.append(rect_box(e))
        elif cls == "swatch":
            box = rect_box(e) if tag == "rect" else line_box(e)
            boxes.append(("swatch " + e.get("data-key", "?"), box))
            swatches[e.get("data-key")] = e
    if cells:
        matrix = union(cells)
        boxes.append(("the matrix", matrix))
        for box, text in figures:
            if not any(inside(box, c) for c in cells):
                faults.append("figure %r leaves its cell" % text)
    if scale:
        boxes.append(("the colour scale", union(scale)))
    for what, box in boxes:
        if not inside(box, picture):
            faults.append("%s at %s leaves the picture %s" % (what, fmt(box), fmt(picture)))
    for i in range(len(boxes)):
        for j in range(i + 1, len(boxes)):
            if meet(boxes[i][1], boxes[j][1]):
                faults.append("%s at %s meets %s at %s" % (boxes[i][0], fmt(boxes[i][1]),
                                                          boxes[j][0], fmt(boxes[j][1])))
    # The legend says what the cells are.
    if selfs:
        s = swatches.get("self")
        if s is None:
            faults.append("the diagonal has no legend entry")
        elif any((f, k) != (s.get("fill"), s.get("stroke")) for f, k in selfs):
            faults.append("the diagonal is not drawn as its legend entry")
    u = swatches.get("unmeasured")
    if u is None:
        faults.append("no legend entry for a pair not measured")
    elif any(f != u.get("fill") for f in unmeasured):
        faults.append("a pair not measured is not drawn as its legend entry")
    return faults, len(boxes), picture


def fmt(b):
    return "(%.1f %.1f %.1f %.1f)" % b


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip())
        return 2
    try:
        faults, n, picture = check(sys.argv[1])
    except (ET.ParseError, ValueError, TypeError, KeyError) as e:
        print("cannot read %s: %s" % (sys.argv[1], e))
        return 1
    for f in faults:
        print(f)
    if faults:
        return 1
    print("ok: %d boxes inside %gx%g, none meets another" % (n, picture[2], picture[3]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
