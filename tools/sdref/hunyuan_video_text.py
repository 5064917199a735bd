"""The Hunyuan Video 1.5 glyph text, from the maker's pipeline (hyvideo): the ByT5 encoder reads the
prompt's quoted texts.

- Extraction: Python `re.findall` of the pattern "(.*?)" | “(.*?)” (U+201C, U+201D), without DOTALL,
  so a span never holds a newline; scanned left to right, the earlier opening quote wins and a
  quote inside a taken span is not looked at again; single curly quotes are not quotes here. The
  spans keep their order of appearance; with more than one, repeats are dropped (the first stays).
- Format: each span as 'Text "<span>". ' with no colour or font, joined without separator.
- Tokens: the ByT5 tokenizer, one id per UTF-8 byte (byte + 3), cut to 256 tokens with the end id 1
  last (at most 255 bytes kept).
"""
import re

PATTERN = re.compile(r'\"(.*?)\"|\u201c(.*?)\u201d')
MAX_TOKENS = 256


def glyph_spans(prompt):
    spans = [a or b for a, b in PATTERN.findall(prompt)]
    return list(dict.fromkeys(spans)) if len(spans) > 1 else spans


def glyph_text(prompt):
    return "".join('Text "%s". ' % s for s in glyph_spans(prompt))


def glyph_ids(text):
    data = text.encode("utf-8")[: MAX_TOKENS - 1]
    return [b + 3 for b in data] + [1]
