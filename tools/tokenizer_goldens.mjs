// Golden token ids for the BPE tokenizers (CLIP, Qwen2, Mistral, Gemma) from an independent
// reference: the tokenizers.js library, run over tokenizer.json documents built here in memory from
// the same published vocabulary texts. Writes tests/data/tokenizers/bpe_goldens.json.
//
//   npm install --prefix /tmp/tokref @huggingface/tokenizers
//   TOKENIZERS_JS=/tmp/tokref/node_modules/@huggingface/tokenizers/dist/tokenizers.mjs \
//     node tools/tokenizer_goldens.mjs /work/shared/vocab
import fs from "node:fs";
import path from "node:path";
import url from "node:url";

const { Tokenizer } = await import(process.env.TOKENIZERS_JS ?? "@huggingface/tokenizers");
const vocabDir = process.argv[2] ?? "../shared/vocab";
const here = path.dirname(url.fileURLToPath(import.meta.url));
const outFile = path.join(here, "..", "tests", "data", "tokenizers", "bpe_goldens.json");

function bytesToUnicode() {
  const bs = [];
  for (let b = 33; b <= 126; b++) bs.push(b);
  for (let b = 161; b <= 172; b++) bs.push(b);
  for (let b = 174; b <= 255; b++) bs.push(b);
  const cs = bs.slice();
  let n = 0;
  for (let b = 0; b < 256; b++) if (!bs.includes(b)) { bs.push(b); cs.push(256 + n); n++; }
  return bs.map((b, i) => [b, String.fromCodePoint(cs[i])]);
}

// Lines ended by a line feed; a rule splits at its first space.
function rules(text) {
  const lines = text.split("\n");
  lines.pop();
  return lines.map((l) => {
    const i = l.indexOf(" ");
    return i < 0 ? [l, l] : [l.slice(0, i), l.slice(i + 1)];
  });
}

function added(list, ids) {
  return list.map((content, i) => ({ id: ids[i], content, single_word: false, lstrip: false,
    rstrip: false, normalized: false, special: true }));
}

function byteLevelSplit(pattern) {
  return { type: "Sequence", pretokenizers: [
    { type: "Split", pattern: { Regex: pattern }, behavior: "Isolated", invert: false },
    { type: "ByteLevel", add_prefix_space: false, trim_offsets: false, use_regex: false },
  ] };
}

function doc(model, normalizer, pre, addedTokens) {
  return { version: "1.0", truncation: null, padding: null, added_tokens: addedTokens,
    normalizer, pre_tokenizer: pre, post_processor: null, decoder: null, model };
}

const read = (f) => fs.readFileSync(path.join(vocabDir, f), "utf8");

function clip() {
  const r = rules(read("clip_merges.txt")).slice(1);
  const vocab = {};
  const table = bytesToUnicode();
  let id = 0;
  for (const [, c] of table) vocab[c] = id++;
  for (const [, c] of table) vocab[c + "</w>"] = id++;
  for (const [a, b] of r) vocab[a + b] = id++;
  vocab["<|startoftext|>"] = id++;
  vocab["<|endoftext|>"] = id++;
  const pattern = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|\\p{L}+|\\p{N}|[^\\s\\p{L}\\p{N}]+";
  const model = { type: "BPE", vocab, merges: r, end_of_word_suffix: "</w>",
    unk_token: "<|endoftext|>", fuse_unk: false, byte_fallback: false };
  // White-space runs to one space, trimmed; the prompts below hold no non-ASCII capitals.
  const normalizer = { type: "Sequence", normalizers: [
    { type: "Replace", pattern: { Regex: "[ \\t\\n\\v\\f\\r]+" }, content: " " },
    { type: "Strip", strip_left: true, strip_right: true },
    { type: "Lowercase" } ] };
  const pre = { type: "Sequence", pretokenizers: [
    { type: "Split", pattern: { Regex: pattern }, behavior: "Removed", invert: true },
    { type: "ByteLevel", add_prefix_space: false, trim_offsets: false, use_regex: false } ] };
  return doc(model, normalizer, pre, added(["<|startoftext|>", "<|endoftext|>"], [49406, 49407]));
}

const QWEN2_SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|object_ref_start|>",
  "<|object_ref_end|>", "<|box_start|>", "<|box_end|>", "<|quad_start|>", "<|quad_end|>",
  "<|vision_start|>", "<|vision_end|>", "<|vision_pad|>", "<|image_pad|>", "<|video_pad|>",
  "<tool_call>", "</tool_call>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>",
  "<|fim_pad|>", "<|repo_name|>", "<|file_sep|>", "<tool_response>", "</tool_response>",
  "<think>", "</think>", "<|boi_token|>", "<|bor_token|>", "<|eor_token|>", "<|bot_token|>",
  "<|tms_token|>"];

function qwen2() {
  const r = rules(read("qwen2_merges.txt"));
  const vocab = {};
  let id = 0;
  for (const [, c] of bytesToUnicode()) vocab[c] = id++;
  for (const [a, b] of r) vocab[a + b] = id++;
  const ids = QWEN2_SPECIALS.map((s) => { vocab[s] = id; return id++; });
  const pattern = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
  const model = { type: "BPE", vocab, merges: r, unk_token: null, byte_fallback: false };
  return doc(model, null, byteLevelSplit(pattern), added(QWEN2_SPECIALS, ids));
}

function mistralSpecials() {
  const l = ["<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[AVAILABLE_TOOLS]", "[/AVAILABLE_TOOLS]",
    "[TOOL_RESULTS]", "[/TOOL_RESULTS]", "[TOOL_CALLS]", "[IMG]", "<pad>", "[IMG_BREAK]",
    "[IMG_END]", "[PREFIX]", "[MIDDLE]", "[SUFFIX]", "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]",
    "[TOOL_CONTENT]"];
  for (let i = 20; i <= 999; i++) l.push(`<SPECIAL_${i}>`);
  return l;
}

function mistral() {
  const vocab = JSON.parse(read("mistral_vocab.json"));
  const r = rules(read("mistral_merges.txt"));
  const pattern = "[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]*[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]+|[^\\r\\n\\p{L}\\p{N}]?[\\p{Lu}\\p{Lt}\\p{Lm}\\p{Lo}\\p{M}]+[\\p{Ll}\\p{Lm}\\p{Lo}\\p{M}]*|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n/]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
  const sp = mistralSpecials();
  const model = { type: "BPE", vocab, merges: r, unk_token: "<unk>", byte_fallback: false };
  return doc(model, null, byteLevelSplit(pattern), added(sp, sp.map((_, i) => i)));
}

function gemmaSpecials() {
  const l = ["<pad>", "<eos>", "<bos>", "<unk>", "<mask>", "[multimodal]"];
  for (let i = 0; i <= 98; i++) l.push(`<unused${i}>`);
  l.push("<start_of_turn>", "<end_of_turn>");
  for (let n = 1; n <= 31; n++) l.push("\n".repeat(n));
  for (let n = 2; n <= 31; n++) l.push("\u2581".repeat(n));
  for (const t of ["table", "caption", "thead", "tbody", "tfoot", "tr", "th", "td"]) l.push(`<${t}>`);
  for (const t of ["table", "caption", "thead", "tbody", "tfoot", "tr", "th", "td"]) l.push(`</${t}>`);
  for (const t of ["h1", "h2", "h3", "h4", "h5", "h6", "blockquote"]) l.push(`<${t}>`);
  for (const t of ["h1", "h2", "h3", "h4", "h5", "h6", "blockquote"]) l.push(`</${t}>`);
  for (const t of ["strong", "em", "b", "i", "u", "s", "sub", "sup", "code"]) l.push(`<${t}>`);
  for (const t of ["strong", "em", "b", "i", "u", "s", "sub", "sup", "code"]) l.push(`</${t}>`);
  const tail = ["a", "html", "body", "img", "span", "bbox", "ul", "li", "div", "iframe", "footer"];
  for (const t of tail) l.push(`<${t}>`);
  for (const t of tail) l.push(`</${t}>`);
  for (let b = 0; b < 256; b++) l.push(`<0x${b.toString(16).toUpperCase().padStart(2, "0")}>`);
  for (let n = 1; n <= 31; n++) l.push("\t".repeat(n));
  l.push("<start_of_image>", "<end_of_image>");
  for (let i = 99; i <= 6241; i++) l.push(`<unused${i}>`);
  return l;
}

function gemma() {
  const vocab = JSON.parse(read("gemma_vocab.json"));
  // Gemma's text has no line feed after its last line: that line is not a rule.
  const r = rules(read("gemma_merges.txt"));
  const sp = gemmaSpecials();
  const model = { type: "BPE", vocab, merges: r, unk_token: "<unk>", byte_fallback: true,
    fuse_unk: false };
  const normalizer = { type: "Replace", pattern: { String: " " }, content: "\u2581" };
  return doc(model, normalizer, null, added(sp, sp.map((s) => vocab[s])));
}

const prompts = {
  clip: ["a photo of a cat", "A  Photo\tof a CAT", "don't stop", "it's THE cat's toy",
    "1234 apples", "hello, world!", "caf\u00e9 au lait", "emoji \u{1F600}\u{1F389} party",
    "na\u00efve r\u00e9sum\u00e9", " \t ", "", "a <|endoftext|> b", "<|startoftext|>x",
    "rock'n'roll", "3.14159", "BREAK is a word", "masterpiece, best quality, (highres:1.2)",
    "\u65e5\u672c\u8a9e", "a photo, of"],
  qwen2: ["a photo of a cat", "Hello, World!",
    "<|im_start|>user\nDescribe the picture.<|im_end|>\n<|im_start|>assistant\n",
    "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8", "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440",
    "emoji \u{1F600}!", "numbers 12345", "  leading spaces", "tabs\tand\nnewlines\n\n",
    "I'm sure they'll've DONE it", "<think>\n\n</think>\n\n", "<|vision_start|><|image_pad|><|vision_end|>",
    "x<IMG_CONTEXT>y", "", "trailing   "],
  mistral: ["a photo of a cat", "[INST] a cat [/INST]", "Hello, World!",
    "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8", "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440",
    "CamelCase and ALLCAPS words", "numbers 12345", "path/to/file.txt\n", "emoji \u{1F600}!",
    "  two  spaces", ""],
  gemma: ["a cat", "a photo of a cat", "<start_of_turn>user\nhello<end_of_turn>\n",
    "three\n\n\nlines", "tabs\t\tx", "\u00fcn\u00efc\u00f6d\u00e9", "emoji \u{1F600} and rare \u{13000}",
    "\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440", "<b>bold</b> text", "", "  spaces  "],
};

const builders = { clip, qwen2, mistral, gemma };
const out = {};
for (const [name, build] of Object.entries(builders)) {
  const tok = new Tokenizer(build(), {});
  out[name] = prompts[name].map((text) => ({ text,
    ids: Array.from(tok.encode(text, { add_special_tokens: false }).ids) }));
  console.log(name, "done");
}
fs.mkdirSync(path.dirname(outFile), { recursive: true });
const lines = Object.entries(out).map(([name, cases]) =>
  ` ${JSON.stringify(name)}: [\n` + cases.map((c) => "  " + JSON.stringify(c)).join(",\n") + "\n ]");
fs.writeFileSync(outFile, "{\n" + lines.join(",\n") + "\n}\n");
console.log("wrote", outFile);
