"""Draws the two sample screenshots used by compare.py (needs Pillow).

The current screenshot differs from the baseline in three ways a visual
regression run should notice: a banner inserted near the top (which pushes the
page down), a button whose colour changed, and a line of text that changed.
"""
from pathlib import Path

from PIL import Image, ImageDraw

HERE = Path(__file__).resolve().parent
W, H = 360, 240


def page(variant: str) -> Image.Image:
    img = Image.new("RGB", (W, H), (250, 250, 252))
    d = ImageDraw.Draw(img)
    d.rectangle([0, 0, W, 28], fill=(40, 60, 110))
    d.text((10, 8), "korvendi sample app", fill=(255, 255, 255))
    y = 40
    if variant == "current":
        d.rectangle([10, y, W - 10, y + 18], fill=(255, 236, 179))
        d.text((16, y + 4), "New: saved searches", fill=(120, 80, 0))
        y += 24
    for i in range(4):
        d.rectangle([10, y, W - 10, y + 30], outline=(210, 210, 220), fill=(255, 255, 255))
        label = f"Result {i + 1}: visual check passed"
        if variant == "current" and i == 2:
            label = f"Result {i + 1}: visual check FAILED"
        d.text((18, y + 10), label, fill=(30, 30, 30))
        y += 38
    button = (46, 125, 50) if variant == "baseline" else (198, 40, 40)
    d.rounded_rectangle([W - 110, H - 40, W - 12, H - 12], radius=6, fill=button)
    d.text((W - 92, H - 32), "Approve", fill=(255, 255, 255))
    return img


if __name__ == "__main__":
    for variant in ("baseline", "current"):
        page(variant).save(HERE / f"{variant}.png", optimize=True)
        print("wrote", HERE / f"{variant}.png")
