#!/usr/bin/env python3
"""Draws the pictures of the web pages as SVG and renders them with headless Chromium
into web/static: the file pages' icons (48 x 48 PNG), the two background presets (JPEG)
and the favicon (an ICO holding a 32 x 32 PNG). The outputs are committed; run this again
after changing a drawing. Usage: draw.py [chromium]"""

import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
STATIC = os.path.join(HERE, "..", "static")


def doc(body, colour):
    """A 48 x 48 page sheet with a folded corner in `colour` and `body` on it."""
    return f"""
<path d="M10 3h20l10 10v30a2 2 0 0 1-2 2H10a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z" fill="#fff"
      stroke="{colour}" stroke-width="2"/>
<path d="M30 3v10h10" fill="#e8eef5" stroke="{colour}" stroke-width="2" stroke-linejoin="round"/>
{body}"""


def badge(text, colour):
    return doc(f"""<rect x="4" y="24" width="30" height="14" rx="2" fill="{colour}"/>
<text x="19" y="34.5" font-family="DejaVu Sans, sans-serif" font-size="9" font-weight="bold"
      fill="#fff" text-anchor="middle">{text}</text>""", colour)


STROKE = 'fill="none" stroke="#4a5568" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"'

ICONS = {
    "folder": """<path d="M4 12a3 3 0 0 1 3-3h11l4 4h19a3 3 0 0 1 3 3v22a3 3 0 0 1-3 3H7a3 3 0 0 1-3-3z"
      fill="#f6b73c"/><path d="M4 18h40v20a3 3 0 0 1-3 3H7a3 3 0 0 1-3-3z" fill="#fcd26b"/>""",
    "file": doc('<path d="M14 22h20M14 28h20M14 34h14" stroke="#a0aec0" stroke-width="2"/>',
                "#718096"),
    "txt": doc('<path d="M14 20h20M14 26h20M14 32h20M14 38h12" stroke="#4a5568" stroke-width="2"/>',
               "#4a5568"),
    "word": badge("DOC", "#2b6cb0"),
    "excel": badge("XLS", "#2f855a"),
    "ppt": badge("PPT", "#c05621"),
    "pdf": badge("PDF", "#c53030"),
    "rar": badge("ZIP", "#6b46c1"),
    "exec": badge("EXE", "#2d3748"),
    "music": doc("""<path d="M19 36V20l13-3v16" fill="none" stroke="#d53f8c" stroke-width="2.5"/>
<circle cx="16" cy="36" r="4" fill="#d53f8c"/><circle cx="29" cy="33" r="4" fill="#d53f8c"/>""",
                 "#d53f8c"),
    "video": doc("""<rect x="12" y="21" width="24" height="18" rx="3" fill="#805ad5"/>
<path d="M21 25v10l8-5z" fill="#fff"/>""", "#805ad5"),
    "picture": doc("""<rect x="12" y="21" width="24" height="18" rx="2" fill="#bee3f8"/>
<path d="M12 39l8-10 6 7 4-4 6 7z" fill="#38a169"/><circle cx="30" cy="26" r="2.5" fill="#ecc94b"/>""",
                   "#3182ce"),
    "copy": f"""<rect x="15" y="15" width="24" height="26" rx="3" {STROKE}/>
<path d="M33 15V10a3 3 0 0 0-3-3H12a3 3 0 0 0-3 3v22a3 3 0 0 0 3 3h3" {STROKE}/>""",
    "copy-link": f"""<path d="M21 27a7 7 0 0 0 10 0l6-6a7 7 0 0 0-10-10l-2 2" {STROKE}/>
<path d="M27 21a7 7 0 0 0-10 0l-6 6a7 7 0 0 0 10 10l2-2" {STROKE}/>""",
    "download": f"""<path d="M24 7v24M14 21l10 10 10-10M8 39h32" {STROKE}/>""",
    "move": f"""<path d="M6 14h14l4 4h18v20H6z" {STROKE}/><path d="M18 28h14M27 23l5 5-5 5" {STROKE}/>""",
    "rename": f"""<path d="M30 8l10 10-20 20H10V28z" {STROKE}/><path d="M26 12l10 10" {STROKE}/>""",
    "share": f"""<circle cx="35" cy="11" r="5" {STROKE}/><circle cx="13" cy="24" r="5" {STROKE}/>
<circle cx="35" cy="37" r="5" {STROKE}/><path d="M17 22l13-8M17 26l13 8" {STROKE}/>""",
    "trash": f"""<path d="M8 12h32M19 12V7h10v5M12 12l2 28h20l2-28M20 19v15M28 19v15" {STROKE}/>""",
    "collection": """<path d="M24 5l5.9 12 13.1 1.9-9.5 9.3 2.2 13.1L24 35.1l-11.7 6.2 2.2-13.1L5 18.9
      18.1 17z" fill="#ecc94b" stroke="#b7791f" stroke-width="2" stroke-linejoin="round"/>""",
    "grid": """<g fill="#4a5568"><rect x="7" y="7" width="15" height="15" rx="2"/>
<rect x="26" y="7" width="15" height="15" rx="2"/><rect x="7" y="26" width="15" height="15" rx="2"/>
<rect x="26" y="26" width="15" height="15" rx="2"/></g>""",
    "list": """<g fill="#4a5568"><rect x="7" y="9" width="6" height="6" rx="1"/>
<rect x="17" y="10" width="24" height="4" rx="2"/><rect x="7" y="21" width="6" height="6" rx="1"/>
<rect x="17" y="22" width="24" height="4" rx="2"/><rect x="7" y="33" width="6" height="6" rx="1"/>
<rect x="17" y="34" width="24" height="4" rx="2"/></g>""",
}

# The background presets: "dragon(2024)" is the default picture, "blue" is kept unused.
BACKGROUNDS = {
    "dragon(2024).jpg": """
<defs><linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
<stop offset="0" stop-color="#0b1d3a"/><stop offset="0.6" stop-color="#1f4e79"/>
<stop offset="1" stop-color="#d98c3f"/></linearGradient></defs>
<rect width="1920" height="1080" fill="url(#sky)"/>
<circle cx="1500" cy="260" r="120" fill="#f7e3a1" opacity="0.85"/>
<path d="M0 860 Q300 740 620 820 T1240 780 T1920 830 V1080 H0z" fill="#10263f"/>
<path d="M0 940 Q420 860 860 930 T1920 900 V1080 H0z" fill="#0a1a2c"/>
<path d="M180 620 C380 420 560 700 760 520 S1120 360 1300 520 S1560 640 1700 470"
      fill="none" stroke="#c0392b" stroke-width="46" stroke-linecap="round" opacity="0.9"/>
<path d="M180 620 C380 420 560 700 760 520 S1120 360 1300 520 S1560 640 1700 470"
      fill="none" stroke="#f1c40f" stroke-width="10" stroke-dasharray="18 30" opacity="0.9"/>
<circle cx="1700" cy="470" r="42" fill="#c0392b"/><circle cx="1714" cy="458" r="7" fill="#f1c40f"/>""",
    "blue.jpg": """
<defs><radialGradient id="g" cx="0.3" cy="0.3" r="0.9">
<stop offset="0" stop-color="#5dade2"/><stop offset="1" stop-color="#1b4f72"/></radialGradient></defs>
<rect width="1920" height="1080" fill="url(#g)"/>
<circle cx="1600" cy="900" r="420" fill="#ffffff" opacity="0.06"/>
<circle cx="300" cy="200" r="260" fill="#ffffff" opacity="0.05"/>""",
}

FAVICON = """<rect x="1" y="1" width="30" height="30" rx="7" fill="#2b6cb0"/>
<circle cx="15" cy="15" r="8" fill="none" stroke="#fff" stroke-width="3.5"/>
<path d="M19 19l7 7" stroke="#fff" stroke-width="3.5" stroke-linecap="round"/>"""


def render(chromium, svg, width, height, out, jpeg=False):
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "p.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write(f'<html><body style="margin:0"><svg xmlns="http://www.w3.org/2000/svg" '
                    f'width="{width}" height="{height}" viewBox="0 0 {width} {height}">'
                    f'{svg}</svg></body></html>')
        # Chromium picks the format from the name's extension.
        shot = os.path.join(tmp, "shot.jpg" if jpeg else "shot.png")
        subprocess.run([chromium, "--headless", "--no-sandbox", "--disable-gpu",
                        "--hide-scrollbars", "--default-background-color=00000000",
                        f"--window-size={width},{height}", f"--screenshot={shot}",
                        "file://" + page], check=True, capture_output=True, timeout=120)
        os.replace(shot, out)


def write_ico(png, out):
    """An ICO file with one 32 x 32 PNG entry."""
    with open(png, "rb") as f:
        data = f.read()
    head = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", 32, 32, 0, 0, 1, 32, len(data), 6 + 16)
    with open(out, "wb") as f:
        f.write(head + entry + data)


def main():
    chromium = sys.argv[1] if len(sys.argv) > 1 else "/usr/bin/chromium"
    images = os.path.join(STATIC, "images")
    os.makedirs(images, exist_ok=True)
    for name, svg in ICONS.items():
        render(chromium, svg, 48, 48, os.path.join(images, name + ".png"))
    for name, svg in BACKGROUNDS.items():
        render(chromium, svg, 1920, 1080, os.path.join(images, name), jpeg=True)
    with tempfile.TemporaryDirectory() as tmp:
        png = os.path.join(tmp, "favicon.png")
        render(chromium, FAVICON, 32, 32, png)
        write_ico(png, os.path.join(STATIC, "favicon.ico"))


if __name__ == "__main__":
    main()
