#!/usr/bin/env python3
"""Derives the bold cut of the pixel font from its regular cut.

The regular font is drawn on a 16-pixel grid and has no bold cut of its own.
Each glyph outline is drawn a second time one grid pixel to the right (the
overlapping contours fill as one under the non-zero rule), which widens every
vertical stroke by one pixel, and every advance grows by that pixel. The cut
keeps the characters the program draws (Latin and punctuation), so it stays
small, and carries the program's own family name, since the font's licence
asks that a modified font not keep the original's name.

Usage: derive_bold_pixel_font.py <regular.ttf> <bold.ttf>
"""
import sys

from fontTools import subset
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTFont

FAMILY = "Lumora Pixel"
GRID_PIXELS = 16
KEPT_CODE_POINTS = list(range(0x20, 0x250)) + list(range(0x2000, 0x2070)) + [0x20AC, 0x2122, 0x2190, 0x2191, 0x2192, 0x2193, 0x25B2, 0x25BC, 0x2713]


def main(source, target):
    font = TTFont(source)
    options = subset.Options()
    options.layout_features = []
    options.name_IDs = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=KEPT_CODE_POINTS)
    subsetter.subset(font)

    pixel = font["head"].unitsPerEm // GRID_PIXELS
    glyphs = font.getGlyphSet()
    glyf = font["glyf"]
    widened = {}
    for name in font.getGlyphOrder():
        glyph = glyf[name]
        if glyph.isComposite() or glyph.numberOfContours == 0:
            continue
        pen = TTGlyphPen(glyphs)
        glyphs[name].draw(pen)
        glyphs[name].draw(TransformPen(pen, (1, 0, 0, 1, pixel, 0)))
        widened[name] = pen.glyph()
    for name, glyph in widened.items():
        glyf[name] = glyph
    hmtx = font["hmtx"]
    for name in font.getGlyphOrder():
        advance, left = hmtx[name]
        hmtx[name] = (advance + pixel if advance > 0 else 0, left)

    names = font["name"]
    for record in list(names.names):
        if record.nameID in (1, 2, 3, 4, 6, 16, 17, 21, 22):
            names.removeNames(nameID=record.nameID)
    for name_id, text in ((1, FAMILY), (2, "Bold"), (3, FAMILY + " Bold"), (4, FAMILY + " Bold"), (6, "LumoraPixel-Bold")):
        names.setName(text, name_id, 3, 1, 0x409)
        names.setName(text, name_id, 1, 0, 0)
    font["OS/2"].usWeightClass = 700
    font["OS/2"].fsSelection = (font["OS/2"].fsSelection & ~0x40) | 0x20
    font["head"].macStyle |= 0x1
    font.save(target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
