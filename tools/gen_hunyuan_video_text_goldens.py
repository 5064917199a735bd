#!/usr/bin/python3
"""Goldens of the Hunyuan Video glyph text (tests/data/hunyuan_video/glyph_texts.json), from
tools/sdref/hunyuan_video_text.py: for each prompt of the table, the extracted spans, the formatted
text and the ByT5 ids ([] when there is no span).

Run: /usr/bin/python3 tools/gen_hunyuan_video_text_goldens.py
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import hunyuan_video_text as ht  # noqa: E402

PROMPTS = [
    "no quotes here",
    "a sign \u201cOPEN\u201d and \"SALE\" here",
    "\"SALE\" first, then \u201cOPEN\u201d",
    "\"A\" then \u201cB\u201d then \"A\" and \u201cB\u201d",
    "\"same\"",
    "\u2018single\u2019 and \"double\"",
    "only \u2018single\u2019 curly quotes",
    "\"say \u201chi\u201d now\" and \u201cshe said \"yo\" back\u201d",
    "\"line one\nline two\" and \"ok\"",
    "\u201cbroken\nacross\u201d and \u201cwhole\u201d",
    "carriage \"a\rb\" return",
    "\"a\" \"b\" \"unclosed",
    "\u201cunclosed \"x\" tail",
    "empty \"\" quotes and \"word\"",
    "empty \"\" alone",
    "unicode \"Caf\u00e9 \u4e2d\u6587\" sign",
    "\u201dreversed\u201c and \"ok\"",
    "a long banner \"" + "ABCDEFGHIJ" * 30 + "\"",
]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "tests", "data", "hunyuan_video", "glyph_texts.json")
    cases = []
    for p in PROMPTS:
        text = ht.glyph_text(p)
        cases.append({"prompt": p, "spans": ht.glyph_spans(p), "text": text,
                      "ids": ht.glyph_ids(text) if text else []})
    with open(out, "w") as f:
        json.dump({"max_tokens": ht.MAX_TOKENS, "cases": cases}, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print("wrote", len(cases), "cases")


if __name__ == "__main__":
    main()
