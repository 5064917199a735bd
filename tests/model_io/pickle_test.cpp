/*
 * Feeds hand-assembled pickles to the state-dict parser and checks the tensors it catalogues, the
 * storage sizes it records and the exact message it fails with. Most tests assemble bytes with
 * PickleBuilder, or list them literally where a stream must be broken, and pass them through
 * run(). Valid layouts and storage types come first, then refused globals and opcodes, malformed
 * streams and inputs made to grow without limit. The helpers that skip a pickle, recognise the
 * magic number or read a small integer are tested on their own byte vectors. A final test checks
 * that a large but ordinary state dict still fits the limits.
 */
#include <gtest/gtest.h>

#include "model_io/torch_pickle.h"
#include "pickle_builder.h"

namespace {

using mio_test::PickleBuilder;

// The sizes map goes from storage key to length in bytes, not elements: 12 floats under key "0"
// are recorded as 48.
struct Result {
    bool ok;
    std::vector<TensorStorage> out;
    std::unordered_map<std::string, uint64_t> sizes;
    std::string err;
};

// Starts from a fresh Result every time, so an empty err after a failure means the parser refused
// the input without giving a message.
Result run(const std::vector<uint8_t>& bytes) {
    Result r;
    r.ok = parse_torch_state_dict_pickle(bytes.data(), bytes.size(), r.out, r.sizes, &r.err);
    return r;
}

// {name: tensor} as an ordered dict.
std::vector<uint8_t> one_tensor(const std::vector<int64_t>& sizes,
                                const std::vector<int64_t>& strides,
                                const std::string& cls = "FloatStorage",
                                int64_t count = 64,
                                int64_t offset = 0) {
    PickleBuilder p;
    // 0x71 0 memoises the still empty dictionary in slot 0, as a pickler would. The mark after it
    // opens a batch of key and value pairs, which 0x75 on the next line stores into the
    // dictionary.
    p.ordered_dict().op(0x71).op(0).op(0x28).str("model.diffusion_model.out.0.weight");
    p.tensor(cls, "0", count, offset, sizes, strides).op(0x75).stop();
    return p.bytes;
}

// Two tensors may view one storage. They are catalogued separately, in stream order, while the
// storage they share is recorded once.
TEST(TorchPickle, SharedStorageStateDict) {
    PickleBuilder p;
    p.ordered_dict().op(0x71).op(0).op(0x28);
    p.str("a.weight").tensor("FloatStorage", "0", 12, 0, {3, 4}, {4, 1});
    p.str("a.row1").tensor("FloatStorage", "0", 12, 4, {4}, {1});
    p.op(0x75).stop();
    Result r = run(p.bytes);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[0].name, "a.weight");
    EXPECT_EQ(r.out[0].type, GGML_TYPE_F32);
    EXPECT_EQ(r.out[0].storage_key, "0");
    EXPECT_EQ(r.out[0].offset, 0u);
    EXPECT_EQ(r.out[0].n_dims, 2);
    // Sizes come back innermost first, so the pickled {3, 4} is expected as 4, then 3.
    EXPECT_EQ(r.out[0].ne[0], 4);
    EXPECT_EQ(r.out[0].ne[1], 3);
    // The pickle alone settles neither the type wanted on loading nor the place in the archive, so
    // both fields are expected to hold these markers after parsing.
    EXPECT_EQ(r.out[0].expected_type, GGML_TYPE_COUNT);
    EXPECT_EQ(r.out[0].index_in_zip, -1);
    EXPECT_EQ(r.out[1].name, "a.row1");
    // Offsets are pickled in elements and catalogued in bytes: 4 elements of 4 bytes give 16.
    EXPECT_EQ(r.out[1].offset, 16u);
    ASSERT_EQ(r.sizes.size(), 1u);
    EXPECT_EQ(r.sizes["0"], 48u);
}

TEST(TorchPickle, StorageClasses) {
    struct Case {
        const char* cls;
        ggml_type type;
        bool f64, i64;
        uint64_t bytes_per_element;
    };
    // Doubles and 64-bit integers are catalogued under a 32-bit type with a flag for the wider
    // source. Sizes and offsets must still count the bytes as stored: 6 doubles take 48 bytes, and
    // an offset of 2 elements is 16, not 8.
    for (const Case c : {Case{"FloatStorage", GGML_TYPE_F32, false, false, 4}, Case{"DoubleStorage", GGML_TYPE_F32, true, false, 8},
                         Case{"HalfStorage", GGML_TYPE_F16, false, false, 2}, Case{"BFloat16Storage", GGML_TYPE_BF16, false, false, 2},
                         Case{"IntStorage", GGML_TYPE_I32, false, false, 4}, Case{"LongStorage", GGML_TYPE_I32, false, true, 8}}) {
        Result r = run(one_tensor({2, 3}, {3, 1}, c.cls, 6, 2));
        ASSERT_TRUE(r.ok) << c.cls << ": " << r.err;
        EXPECT_EQ(r.out[0].type, c.type) << c.cls;
        EXPECT_EQ(r.out[0].is_f64, c.f64) << c.cls;
        EXPECT_EQ(r.out[0].is_i64, c.i64) << c.cls;
        EXPECT_EQ(r.sizes["0"], 6 * c.bytes_per_element) << c.cls;
        EXPECT_EQ(r.out[0].offset, 2 * c.bytes_per_element) << c.cls;
    }
    // Classes outside the table are refused without a message, never looked up elsewhere.
    for (const char* cls : {"ComplexFloatStorage", "UntypedStorage", "system"}) {
        Result r = run(one_tensor({2}, {1}, cls));
        EXPECT_FALSE(r.ok) << cls;
        EXPECT_EQ(r.err, "") << cls;
    }
}

TEST(TorchPickle, Layouts) {
    // Dense tensors, strided views (catalogued with their strides, innermost first) and layouts
    // that cannot be read, which fail naming the tensor.
    struct Case {
        std::vector<int64_t> sizes, strides;
        bool ok;
        // Expected sizes, innermost first and padded with 1 to five entries. This and the two
        // fields below are compared only when ok is true.
        std::vector<int64_t> ne;
        int n_dims;
        // Reversed like the sizes but padded with 0, and counted in elements, not bytes.
        std::vector<int64_t> view_strides;  // empty: dense
    };
    // Chosen so that products wrap in 64 bits: 4 times this is 2^64. Halved and doubled again, as
    // in the byte-count case, the element count still fits and only the multiplication by 4 bytes
    // per float overflows.
    const int64_t big = int64_t(1) << 62;
    // Sizes {2, 3} are dense when the strides are {3, 1}; {1, 2} covers the same six elements in
    // another order, so it counts as a view with strides 2, 1. Dimensions of size 1 are left out
    // of that comparison, which is why {1, 2, 1, 2, 1} is dense. With a zero extent there are no
    // elements to place, and strides of 9 still pass as dense.
    const std::vector<Case> cases = {
        {{2, 3}, {3, 1}, true, {3, 2, 1, 1, 1}, 2, {}},
        {{2, 3}, {1, 2}, true, {3, 2, 1, 1, 1}, 2, {2, 1, 0, 0, 0}},  // transposed
        {{4, 1}, {1, 1}, true, {1, 4, 1, 1, 1}, 2, {}},
        {{4, 1}, {1, 4}, true, {1, 4, 1, 1, 1}, 2, {}},               // the stride of a size-1 dimension is not used
        {{2, 3}, {6, 1}, true, {3, 2, 1, 1, 1}, 2, {1, 6, 0, 0, 0}},  // sliced
        {{2, 3}, {0, 1}, true, {3, 2, 1, 1, 1}, 2, {1, 0, 0, 0, 0}},  // expanded
        {{2, 0, 3}, {9, 9, 9}, true, {3, 0, 2, 1, 1}, 3, {}},
        {{}, {}, true, {1, 1, 1, 1, 1}, 0, {}},
        {{1, 2, 1, 2, 1}, {4, 2, 2, 1, 1}, true, {1, 2, 1, 2, 1}, 5, {}},
        {{2, 3}, {3}, false, {}, 0, {}},                       // stride count differs
        {{2, 3}, {-3, 1}, false, {}, 0, {}},                   // negative stride
        {{-1, 3}, {3, 1}, false, {}, 0, {}},                   // negative size
        {{big, 4}, {4, 1}, false, {}, 0, {}},                  // element count overflows
        {{int64_t(1) << 61, 2}, {2, 1}, false, {}, 0, {}},     // byte count overflows
        {{0, big, big}, {1, 1, 1}, false, {}, 0, {}},          // a zero extent does not hide the others
        {{2, 3}, {big, 1}, false, {}, 0, {}},                  // the view reaches beyond any storage
    };
    for (const auto& c : cases) {
        const std::string what = ::testing::PrintToString(c.sizes) + " " + ::testing::PrintToString(c.strides);
        Result r = run(one_tensor(c.sizes, c.strides));
        EXPECT_EQ(r.ok, c.ok) << what << " " << r.err;
        if (c.ok) {
            ASSERT_EQ(r.out.size(), 1u);
            EXPECT_EQ(std::vector<int64_t>(r.out[0].ne, r.out[0].ne + 5), c.ne) << what;
            EXPECT_EQ(r.out[0].n_dims, c.n_dims) << what;
            EXPECT_EQ(r.out[0].is_strided, !c.view_strides.empty()) << what;
            if (!c.view_strides.empty()) {
                EXPECT_EQ(std::vector<int64_t>(r.out[0].strides, r.out[0].strides + 5), c.view_strides) << what;
            }
        } else {
            // Only the start of the message is compared, so the numbers that follow may vary by
            // case while the tensor must still be named.
            EXPECT_EQ(r.err.rfind("tensor 'model.diffusion_model.out.0.weight' has a layout that cannot be read: sizes (", 0), 0u)
                << what << ": " << r.err;
            EXPECT_TRUE(r.out.empty());
        }
    }
    // Six sizes fail without a message.
    Result r = run(one_tensor({1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}));
    // The table above loads a tensor of five sizes, so this is one past the largest rank it shows
    // to work.
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "");
}

TEST(TorchPickle, NestedDictionariesAndOtherValues) {
    PickleBuilder p;
    p.op(0x7D).op(0x28);
    // The inner tensor must be reported as "inner.weight": the key of the enclosing dictionary
    // does not become a prefix.
    p.str("state_dict").op(0x7D).op(0x28).str("inner.weight").tensor("HalfStorage", "3", 4, 0, {4}, {1}).op(0x75);
    p.str("epoch").integer(3);
    p.integer(5).tensor("FloatStorage", "4", 1, 0, {1}, {1});  // non-string key: skipped
    // Only the length of this float matters here. The parser has to step over exactly eight
    // operand bytes to find the next key.
    p.str("lr").op(0x47).raw({0, 0, 0, 0, 0, 0, 0xF0, 0x3F});
    p.str("top.bias").tensor("FloatStorage", "5", 2, 0, {2}, {1});
    p.op(0x75).stop();
    Result r = run(p.bytes);
    ASSERT_TRUE(r.ok) << r.err;
    ASSERT_EQ(r.out.size(), 2u);
    EXPECT_EQ(r.out[0].name, "inner.weight");
    EXPECT_EQ(r.out[0].type, GGML_TYPE_F16);
    EXPECT_EQ(r.out[1].name, "top.bias");
    // Two tensors but three storages: the one with key "4" is recorded even though the tensor
    // using it was skipped for its integer key.
    EXPECT_EQ(r.sizes.size(), 3u);

    // Persistent-id keys may be integers.
    PickleBuilder k;
    // Uses the older rebuild function, whose arguments end after the strides. The dictionary is
    // filled with a single 0x73, which takes one pair from the stack and needs no mark.
    k.op(0x7D).str("w").global("torch._utils", "_rebuild_tensor").op(0x28);
    k.op(0x28).str("storage").global("torch", "FloatStorage").integer(7).str("cpu").integer(2).op(0x74).op(0x51);
    k.integer(0).tuple({2}).tuple({1}).op(0x74).op(0x52).op(0x73).stop();
    r = run(k.bytes);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out[0].storage_key, "7");
}

TEST(TorchPickle, ProgramsAreNeverRun) {
    // A global that is not the tensor rebuild is an opaque value: the call yields nothing.
    PickleBuilder p;
    // 0x85 wraps the string in a one-element tuple and 0x52 applies the global to it. The stream
    // is well formed, so the parser reaches the end and fails only because the dictionary holds no
    // tensor.
    p.op(0x7D).str("x").global("os", "system").str("rm -rf /").op(0x85).op(0x52).op(0x73).stop();
    Result r = run(p.bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "torch pickle does not contain a supported state_dict");

    // STACK_GLOBAL forms work the same.
    PickleBuilder s;
    // 0x93 takes the module and name from two strings on the stack instead of from text lines, so
    // this route to a global needs its own check.
    s.op(0x7D).str("x").str("builtins").str("eval").op(0x93).str("1").op(0x85).op(0x52).op(0x73).stop();
    r = run(s.bytes);
    EXPECT_EQ(r.err, "torch pickle does not contain a supported state_dict");

    // Opcodes that would build objects are refused by name and position.
    std::vector<uint8_t> pad = {0x80, 0x02, 0x8C, 53};
    pad.resize(pad.size() + 53, 'a');
    pad.push_back(0x81);
    r = run(pad);
    EXPECT_EQ(r.err, "unsupported torch pickle opcode 0x81 at offset 57");
    // 0x80 is valid as the first byte but is refused here, because a second protocol header may
    // not appear inside the stream.
    for (uint8_t op : {0x50, 0x64, 0x67, 0x69, 0x6F, 0x70, 0x80, 0x82, 0x8B, 0x92, 0x97, 0xFF}) {
        // 0x4E pushes a None first, which puts the tested opcode at offset 3 and gives it a value
        // on the stack, so an empty stack cannot be the cause of the failure.
        r = run({0x80, 0x02, 0x4E, op});
        char want[64];
        std::snprintf(want, sizeof(want), "unsupported torch pickle opcode 0x%02X at offset 3", op);
        EXPECT_EQ(r.err, want);
    }
}

TEST(TorchPickle, MalformedPickles) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        // The whole message expected, where empty means a failure that leaves err untouched.
        std::string message;
    };
    PickleBuilder list;
    // 0x6C gathers the name and tensor into a list that ends up on top of the dictionary. The
    // value on top at STOP is the result, and a list is not a state dict even with a tensor
    // inside.
    list.op(0x7D).op(0x28).str("a").tensor("FloatStorage", "0", 1, 0, {1}, {1}).op(0x6C).stop();
    PickleBuilder nomark;
    nomark.op(0x6C);
    PickleBuilder floats;
    floats.op(0x7D).str("a").op(0x47).raw(std::vector<uint8_t>(8)).op(0x73).stop();
    PickleBuilder snapshot;  // the memo keeps the dictionary as it was when stored
    // Slot 1 is stored while the dictionary is empty. The filled one is then popped with 0x30 and
    // slot 1 fetched, so what reaches STOP has no entries.
    snapshot.op(0x7D).op(0x71).op(1).op(0x28).str("a").tensor("FloatStorage", "0", 1, 0, {1}, {1}).op(0x75);
    snapshot.op(0x30).op(0x68).op(1).stop();
    PickleBuilder neg_count;
    neg_count.op(0x7D).str("a").tensor("FloatStorage", "0", -1, 0, {1}, {1}).op(0x73).stop();
    PickleBuilder big_count;
    // 2^62 elements fit in 64 bits, but at 8 bytes each the storage size does not.
    big_count.op(0x7D).str("a").tensor("DoubleStorage", "0", int64_t(1) << 62, 0, {1}, {1}).op(0x73).stop();
    PickleBuilder neg_offset;
    neg_offset.op(0x7D).str("a").tensor("FloatStorage", "0", 4, -1, {1}, {1}).op(0x73).stop();
    PickleBuilder big_offset;
    big_offset.op(0x7D).str("a").tensor("FloatStorage", "0", 4, int64_t(1) << 62, {1}, {1}).op(0x73).stop();
    PickleBuilder empty_key;
    // None stands where the storage key belongs. The stream ends right after the persistent id,
    // and the empty message expected below shows that the id itself was refused.
    empty_key.op(0x7D).str("a").global("torch._utils", "_rebuild_tensor_v2").op(0x28);
    empty_key.op(0x28).str("storage").global("torch", "FloatStorage").op(0x4E).str("cpu").integer(2).op(0x74).op(0x51);
    PickleBuilder short_pid;
    // Three items instead of the five that storage() writes: the device and the element count are
    // absent.
    short_pid.op(0x28).str("storage").global("torch", "FloatStorage").str("0").op(0x74).op(0x51);

    // Many rows stop without a STOP opcode. Had the parser got past the faulty opcode, it would
    // have reported an unterminated pickle, so an empty message proves that the opcode itself
    // failed. In the row for APPENDS at the bottom, the mark is the lowest thing on the stack and
    // no list lies beneath it.
    const std::vector<Case> cases = {
        {"protocol 1", {0x80, 0x01, 0x7D, 0x2E}, "unsupported torch pickle protocol"},
        {"protocol 6", {0x80, 0x06, 0x7D, 0x2E}, "unsupported torch pickle protocol"},
        {"no PROTO", {0x7D, 0x2E}, "unsupported torch pickle protocol"},
        {"one byte", {0x80}, "unsupported torch pickle protocol"},
        {"header only", {0x80, 0x02}, "unterminated torch state_dict pickle"},
        {"no STOP", {0x80, 0x02, 0x7D}, "unterminated torch state_dict pickle"},
        {"empty stack at STOP", {0x80, 0x02, 0x2E}, "empty torch pickle stack"},
        {"list of tensors", list.bytes, "torch pickle does not contain a supported state_dict"},
        {"LIST without mark", nomark.bytes, "torch pickle list without mark"},
        {"FROZENSET without mark", {0x80, 0x02, 0x91}, ""},
        {"TUPLE without mark", {0x80, 0x02, 0x74}, ""},
        {"dictionary of floats", floats.bytes, "torch pickle does not contain a supported state_dict"},
        {"memo snapshot", snapshot.bytes, "torch pickle does not contain a supported state_dict"},
        {"negative storage count", neg_count.bytes, "invalid storage size in torch pickle"},
        {"storage size overflows", big_count.bytes, "invalid storage size in torch pickle"},
        {"negative storage offset", neg_offset.bytes, "invalid tensor storage offset in torch pickle"},
        {"storage offset overflows", big_offset.bytes, "invalid tensor storage offset in torch pickle"},
        {"empty storage key", empty_key.bytes, ""},
        {"short persistent id", short_pid.bytes, ""},
        {"POP on empty stack", {0x80, 0x02, 0x30}, ""},
        {"DUP on empty stack", {0x80, 0x02, 0x32}, ""},
        {"APPEND without list", {0x80, 0x02, 0x7D, 0x4E, 0x61}, ""},
        {"SETITEM without dict", {0x80, 0x02, 0x5D, 0x4E, 0x4E, 0x73}, ""},
        {"SETITEMS without mark", {0x80, 0x02, 0x7D, 0x4E, 0x4E, 0x75}, ""},
        {"APPENDS at the bottom", {0x80, 0x02, 0x28, 0x4E, 0x65}, ""},
        {"missing memo entry", {0x80, 0x02, 0x68, 0x05}, ""},
        {"BINPUT on empty stack", {0x80, 0x02, 0x71, 0x00}, ""},
        {"BINUNICODE past the end", {0x80, 0x02, 0x58, 0xFF, 0x00, 0x00, 0x00, 'a'}, ""},
        {"BINBYTES negative length", {0x80, 0x02, 0x42, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
        {"BINBYTES8 huge length", {0x80, 0x02, 0x8E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
        {"LONG1 of 9 bytes", {0x80, 0x02, 0x8A, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}, ""},
        {"line without newline", {0x80, 0x02, 0x49, '1', '2'}, ""},
        {"GLOBAL with one line", {0x80, 0x02, 0x63, 'o', 's', '\n', 'x'}, ""},
        {"STACK_GLOBAL of ints", {0x80, 0x02, 0x4B, 1, 0x4B, 2, 0x93}, ""},
        {"REDUCE on one value", {0x80, 0x02, 0x4E, 0x52}, ""},
        {"BUILD on one value", {0x80, 0x02, 0x4E, 0x62}, ""},
        {"TUPLE3 on two values", {0x80, 0x02, 0x4E, 0x4E, 0x87}, ""},
        {"truncated FRAME", {0x80, 0x04, 0x95, 1, 2}, ""},
    };
    for (const auto& c : cases) {
        // Starts with one placeholder entry, so that both clearing the vector and adding partial
        // results to it would change the size checked below.
        std::vector<TensorStorage> out(1);  // unchanged on failure
        std::unordered_map<std::string, uint64_t> sizes;
        std::string err;
        EXPECT_FALSE(parse_torch_state_dict_pickle(c.bytes.data(), c.bytes.size(), out, sizes, &err)) << c.what;
        EXPECT_EQ(err, c.message) << c.what;
        EXPECT_EQ(out.size(), 1u) << c.what;
    }
}

TEST(TorchPickle, HostileGrowthIsBounded) {
    // Tests only the beginning, since some of these messages go on to give an offset that depends
    // on how the parser accounts for memory.
    auto starts_with = [](const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; };
    // A dictionary holding itself twice over at every level describes 2^200 entries in a few
    // hundred bytes: collecting it stops at the bound.
    PickleBuilder twice;
    twice.op(0x7D).op(0x71).op(0);
    // Each round adds a key whose value is the dictionary as memoised one round before, then
    // memoises the result in the same slot. The entries, counted through all levels, go 1, 3, 7
    // and so on, doubling plus one each time.
    for (int i = 0; i < 200; i++) twice.str("k" + std::to_string(i)).op(0x68).op(0).op(0x73).op(0x71).op(0);
    twice.stop();
    Result r = run(twice.bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "torch pickle state dict has too many entries");

    // Deep nesting is refused before recursion could exhaust the stack.
    PickleBuilder deep;
    // The 100000 lists stay below the stack limit of 131072 values tested next, so it is the
    // nesting made by the appends that must trigger the refusal.
    for (int i = 0; i < 100000; i++) deep.op(0x5D);
    for (int i = 0; i < 100000; i++) deep.op(0x61);
    deep.stop();
    r = run(deep.bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "torch pickle is nested too deeply");

    // 8 MB of one-byte values: the stack length is capped.
    std::vector<uint8_t> nones = {0x80, 0x02};
    nones.resize(8 << 20, 0x4E);
    r = run(nones);
    EXPECT_TRUE(starts_with(r.err, "torch pickle stack exceeds 131072 values at offset ")) << r.err;

    // 8 MB of one-byte values appended to a list in batches: the bytes of values are capped.
    PickleBuilder list;
    list.op(0x5D);
    // Each batch is 1002 bytes and 0x65 empties it into the list, so the stack stays short and its
    // limit cannot be what stops the parse. Roughly 8.4 million values pile up in the list
    // instead.
    while (list.bytes.size() < (8u << 20)) {
        list.op(0x28);
        for (int i = 0; i < 1000; i++) list.op(0x4E);
        list.op(0x65);
    }
    list.stop();
    r = run(list.bytes);
    EXPECT_TRUE(starts_with(r.err, "torch pickle is too large to read (values exceed 80 MB at offset ")) << r.err;

    // Changing a memoised list copies it: doing so again and again runs out of budget too.
    PickleBuilder copies;
    copies.op(0x5D);
    for (int b = 0; b < 50; b++) {
        copies.op(0x28);
        for (int i = 0; i < 1000; i++) copies.op(0x4E);
        copies.op(0x65);
    }
    copies.op(0x71).op(0);
    // Each round fetches the memoised list of 50000 values, appends one None and pops the result.
    // The memo must keep its own list unchanged, so every append costs a full copy: five bytes of
    // pickle for 50000 values.
    for (int i = 0; i < 20000; i++) copies.op(0x68).op(0).op(0x4E).op(0x61).op(0x30);
    copies.stop();
    r = run(copies.bytes);
    EXPECT_TRUE(starts_with(r.err, "torch pickle is too large to read")) << r.err;
}

TEST(TorchPickle, IntegerForms) {
    // INT lines: "01"/"00" are booleans; other lines decimal, saturating.
    auto value_of = [](const std::string& line) {
        PickleBuilder p;
        p.op(0x7D).str("w").global("torch._utils", "_rebuild_tensor_v2").op(0x28);
        p.storage("FloatStorage", "0", 1000).op(0x49);
        p.bytes.insert(p.bytes.end(), line.begin(), line.end());
        p.op('\n').tuple({1}).tuple({1}).op(0x74).op(0x52).op(0x73).stop();
        Result r = run(p.bytes);
        return r.ok ? static_cast<int64_t>(r.out[0].offset / 4) : -1;
    };
    EXPECT_EQ(value_of("  17"), 17);
    // Digits are read up to the first other character, and a line with no digits, as in the next
    // case, counts as 0.
    EXPECT_EQ(value_of("+5x"), 5);
    EXPECT_EQ(value_of("abc"), 0);
    EXPECT_EQ(value_of("01"), -1);  // a Bool is not an offset
    EXPECT_EQ(value_of("99999999999999999999999"), -1);  // saturates, then overflows the byte offset
}

TEST(PickleHelpers, SkipMagicAndVersion) {
    size_t consumed = 0;
    // The five-byte string contains 0x2E, the STOP opcode. A skipper must jump over it by length
    // and end at the real one: 2 + 2 + 5 + 1 = 10 bytes, leaving the trailing 0xFF unread.
    std::vector<uint8_t> p = {0x80, 0x02, 0x43, 5, 'a', 'b', 0x2E, 'c', 'd', 0x2E, 0xFF};
    ASSERT_TRUE(skip_pickle_object(p.data(), p.size(), &consumed));
    EXPECT_EQ(consumed, 10u);
    // Operands given as text have no length. The global spans two lines and the integer one, so
    // the skipper has to find each newline.
    std::vector<uint8_t> lines = {0x80, 0x02, 0x63, 'a', '\n', 'b', '\n', 0x49, '1', '\n', 0x2E};
    ASSERT_TRUE(skip_pickle_object(lines.data(), lines.size(), &consumed));
    EXPECT_EQ(consumed, lines.size());
    for (uint8_t op : {0x64, 0x67, 0x70, 0xFF}) {
        std::vector<uint8_t> bad = {0x80, 0x02, op, 0x2E};
        EXPECT_FALSE(skip_pickle_object(bad.data(), bad.size(), &consumed)) << int(op);
    }
    // The length claims 2^32 - 1 bytes with a single byte left, so it has to be compared with what
    // remains before the position moves.
    std::vector<uint8_t> cut = {0x80, 0x02, 0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0x2E};
    EXPECT_FALSE(skip_pickle_object(cut.data(), cut.size(), &consumed));
    std::vector<uint8_t> nostop = {0x80, 0x02, 0x4E};
    EXPECT_FALSE(skip_pickle_object(nostop.data(), nostop.size(), &consumed));

    // The integer has a ten-byte payload, wider than the nine-byte one the state-dict parser
    // refuses above, so it is recognised by a separate helper.
    std::vector<uint8_t> magic = {0x80, 0x02, 0x8A, 0x0A, 0x6C, 0xFC, 0x9C, 0x46, 0xF9, 0x20, 0x6A, 0xA8, 0x50, 0x19, 0x2E};
    EXPECT_TRUE(pickle_object_is_torch_magic_number(magic.data(), magic.size()));
    magic[1] = 0x04;  // protocol byte is free
    EXPECT_TRUE(pickle_object_is_torch_magic_number(magic.data(), magic.size()));
    // The object is 15 bytes long, so a size of 14 cuts off just the STOP opcode.
    EXPECT_FALSE(pickle_object_is_torch_magic_number(magic.data(), 14));
    // Index 8 lies inside the payload, which starts at index 4, so a single differing byte there
    // must be enough for a mismatch.
    magic[8] = 0;
    EXPECT_FALSE(pickle_object_is_torch_magic_number(magic.data(), magic.size()));

    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        uint32_t value;
    };
    // Operands are little-endian: E9 03 is 233 + 3 * 256 = 1001. The four-byte form is returned as
    // its raw bits, so FF FF FF FF gives the largest unsigned value. The failing rows lack STOP,
    // have another opcode in its place, use a text integer or do not begin with 0x80.
    for (const auto& c : std::vector<Case>{{{0x80, 0x02, 0x4D, 0xE9, 0x03, 0x2E}, true, 1001},
                                           {{0x80, 0x02, 0x4B, 0x07, 0x2E}, true, 7},
                                           {{0x80, 0x02, 0x4A, 0xFF, 0xFF, 0xFF, 0xFF, 0x2E}, true, 0xFFFFFFFFu},
                                           {{0x80, 0x02, 0x4D, 0xE9, 0x03}, false, 0},
                                           {{0x80, 0x02, 0x4D, 0xE9, 0x03, 0x30}, false, 0},
                                           {{0x80, 0x02, 0x49, '1', '\n', 0x2E}, false, 0},
                                           {{0x7F, 0x02, 0x4B, 0x07, 0x2E}, false, 0}}) {
        uint32_t v = 0;
        EXPECT_EQ(parse_pickle_uint32_object(c.bytes.data(), c.bytes.size(), &v), c.ok);
        if (c.ok) {
            EXPECT_EQ(v, c.value);
        }
    }
}

}  // namespace

namespace {

// A state dict the size of a large text encoder, memoising every value the way PyTorch's
// pickler does, stays well inside the machine's budget.
TEST(TorchPickle, LargeStateDictsFit) {
    PickleBuilder p;
    uint32_t memo = 0;
    // Memoises the value on top of the stack in the next free slot. The four-byte index of 0x72 is
    // needed because the one-byte form used elsewhere ends at slot 255.
    auto put      = [&] {
        p.op(0x72);
        for (int i = 0; i < 4; i++) p.op(static_cast<uint8_t>(memo >> (8 * i)));
        memo++;
    };
    p.ordered_dict();
    put();
    // This one mark stays open for the whole loop, so 24000 names and tensors are on the stack
    // when 0x75 stores them, well under the limit of 131072.
    p.op(0x28);
    const int n = 12000;
    for (int i = 0; i < n; i++) {
        p.str("text_encoders.llm.model.layers." + std::to_string(i / 10) + ".mlp.down_proj." + std::to_string(i) + ".weight");
        put();
        p.global("torch._utils", "_rebuild_tensor_v2");
        put();
        // The first mark opens the arguments of the rebuild call and the second the persistent id.
        // The sequence of tensor() is spelled out here so that put() can follow the individual
        // values.
        p.op(0x28).op(0x28).str("storage");
        put();
        p.global("torch", "HalfStorage");
        put();
        p.str(std::to_string(i));
        put();
        p.str("cpu");
        put();
        // 4096 elements are exactly the 64 by 64 tensor. The 0x74 closes the inner mark only.
        p.integer(4096).op(0x74);
        put();
        p.op(0x51).integer(0).tuple({64, 64});
        put();
        p.tuple({64, 1});
        put();
        p.op(0x89).ordered_dict();
        put();
        p.op(0x74);
        put();
        p.op(0x52);
        // The twelfth slot for this tensor. With the outer dictionary, the memo ends at 12 * 12000
        // + 1 = 144001 entries, more than the stack limit, so the memo must not be held to that
        // number.
        put();
    }
    p.op(0x75).stop();
    Result r = run(p.bytes);
    ASSERT_TRUE(r.ok) << r.err;
    EXPECT_EQ(r.out.size(), static_cast<size_t>(n));
    // Every tensor uses its own index as the storage key, so there are as many storages as
    // tensors.
    EXPECT_EQ(r.sizes.size(), static_cast<size_t>(n));
}

}  // namespace
