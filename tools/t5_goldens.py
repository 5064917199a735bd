#!/usr/bin/python3
"""Golden T5 token ids from SentencePiece itself (Debian's python3-sentencepiece) loading the T5
SentencePiece model that the built-in T5 tokenizer.json was derived from.

    /usr/bin/python3 tools/t5_goldens.py /work/shared/vocab/reference/t5_spiece.model

Writes tests/data/tokenizers/t5_goldens.json. Prompts avoid leading spaces and characters that the
model's NFKC normalizer would change (the engine's tokenizer does not normalize them), and runs
of unknown characters, which SentencePiece fuses into one unknown piece while the engine emits
one unknown id per character.
"""
import json
import os
import sys

import sentencepiece as spm

PROMPTS = [
    "a photo of a cat",
    "a  photo of  a cat",
    "A Photo Of A CAT, with 3 dogs!",
    "Hello, World! It's 2024.",
    "masterpiece, best quality, highres",
    "\u00dcber die Br\u00fccke gehen",
    "c'est la vie, tr\u00e8s bien",
    "trailing space ",
    "numbers 1234567890",
    "under_score and hy-phen",
    "emoji \U0001F600 smile",
    "\u65e5 one",
    "a",
    "x y z",
]

def main():
    model = sys.argv[1] if len(sys.argv) > 1 else "../shared/vocab/reference/t5_spiece.model"
    sp = spm.SentencePieceProcessor(model_file=model)
    out = [{"text": p, "ids": sp.encode(p)} for p in PROMPTS]
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "tests", "data", "tokenizers", "t5_goldens.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write("[\n" + ",\n".join(json.dumps(e, ensure_ascii=False) for e in out) + "\n]\n")
    print("wrote", path)

if __name__ == "__main__":
    main()
