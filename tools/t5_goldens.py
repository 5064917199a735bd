#!/usr/bin/python3
"""Golden T5 token ids from SentencePiece itself (Debian's python3-sentencepiece) loading the T5
SentencePiece model that the built-in T5 tokenizer.json was derived from, over the prompts of
tools/tokenizer_prompts.json (the model's own normalization applies: NFKC-style folding, white
space handling, runs of unknown characters as one unknown piece).

    /usr/bin/python3 tools/t5_goldens.py /work/shared/vocab/reference/t5_spiece.model

Writes tests/data/tokenizers/t5_goldens.json.
"""
import json
import os
import sys

import sentencepiece as spm


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    model = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "shared", "vocab", "reference", "t5_spiece.model")
    with open(os.path.join(here, "tokenizer_prompts.json"), encoding="utf-8") as f:
        prompts = json.load(f)["prompts"]
    sp = spm.SentencePieceProcessor(model_file=model)
    out = [{"text": p, "ids": sp.encode(p)} for p in prompts]
    path = os.path.join(here, "..", "tests", "data", "tokenizers", "t5_goldens.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write("[\n" + ",\n".join(json.dumps(e, ensure_ascii=False) for e in out) + "\n]\n")
    print("wrote", path, len(out), "prompts")


if __name__ == "__main__":
    main()
