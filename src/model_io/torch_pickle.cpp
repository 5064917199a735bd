/*
 * Interprets the part of the pickle format that PyTorch state dicts use, without running any
 * Python: globals are kept as names, and the few known callables are imitated. PickleMachine::run
 * feeds opcodes to a stack and a memo; persistent_id turns storage references into Storage values,
 * reduce and rebuild_tensor turn those into Tensor values, and at STOP collect walks the
 * dictionary on top and emits records. Limits on memory, stack size, nesting and visited entries
 * bound the work. The free functions at the end measure and recognise whole pickles without
 * building values, which the legacy file layout needs.
 */
#include "model_io/torch_pickle.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "core/base/text.h"
#include "model_io/io_util.h"

namespace {

// Bounds the recursion of collect, and that of the destructors when nested containers are
// released.
constexpr int32_t kMaxDepth = 256;
// Values held at once on the stack; state dicts keep a few thousand there at most.
constexpr size_t kMaxStack = size_t(1) << 17;
// Bytes of values a run may make: a state dict memoising every value needs about 5 KB per
// tensor here, some 20 bytes per byte of its pickle; anything beyond is refused.
constexpr uint64_t kMinBudget = uint64_t(16) << 20;
constexpr uint64_t kMaxBudget = uint64_t(80) << 20;
constexpr uint64_t kNodeBytes   = sizeof(PickleValue) + 16;  // with the shared block's counts
constexpr uint64_t kObjectBytes = sizeof(PickleObject) + 16;
constexpr uint64_t kRefBytes    = sizeof(std::shared_ptr<PickleValue>);
constexpr uint64_t kMemoBytes   = 64;  // a hash-map node
// Dictionary entries visited while collecting the state dict.
constexpr uint64_t kMaxVisits = uint64_t(1) << 22;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

struct TorchStorageType {
    ggml_type type;
    bool is_f64;
    bool is_i64;
    // Bytes per element in the file, which differ from the size of `type` for 64-bit sources: 8
    // for doubles although the type is F32.
    int64_t element_size;
};

// Names must match exactly. A storage class outside the table makes persistent_id fail, and the
// whole pickle with it, because the size of its elements would be unknown.
bool lookup_torch_storage_type(const std::string& name, TorchStorageType* out) {
    static const struct {
        const char* name;
        TorchStorageType t;
    } table[] = {
        {"torch.FloatStorage", {GGML_TYPE_F32, false, false, 4}},
        {"torch.DoubleStorage", {GGML_TYPE_F32, true, false, 8}},
        {"torch.HalfStorage", {GGML_TYPE_F16, false, false, 2}},
        {"torch.BFloat16Storage", {GGML_TYPE_BF16, false, false, 2}},
        {"torch.IntStorage", {GGML_TYPE_I32, false, false, 4}},
        {"torch.LongStorage", {GGML_TYPE_I32, false, true, 8}},
    };
    for (const auto& row : table) {
        if (name == row.name) {
            *out = row.t;
            return true;
        }
    }
    return false;
}

// Integer and text keys meet in one form, so 7 and "7" name the same storage. The empty result for
// other kinds is what persistent_id refuses.
std::string pickle_value_to_key(const PickleValue& v) {
    if (v.kind == PickleKind::Int) return std::to_string(v.int_value);
    if (v.kind == PickleKind::String) return v.text;
    return {};
}

// Sorts a rebuilt tensor's layout: dense row-major (strides of size-1 dimensions do not
// matter), a strided view that the loader gathers from its storage, or one that cannot be read.
enum class TorchLayout { Dense, Strided, Unreadable };

TorchLayout classify_torch_tensor_layout(const PickleObject& t, int64_t element_size) {
    const TensorStorage& ts = t.tensor;
    // This check comes first because the loop below multiplies the extents without testing for
    // overflow.
    if (element_size <= 0 || !model_io_util::extents_fit(ts.ne, ts.n_dims, static_cast<uint64_t>(element_size), 1)) {
        return TorchLayout::Unreadable;
    }
    for (int i = 0; i < ts.n_dims; i++) {
        // An empty tensor passes whatever its strides are, even if their number does not match.
        if (ts.ne[i] == 0) return TorchLayout::Dense;  // no data to read
    }
    if (t.n_strides != ts.n_dims) return TorchLayout::Unreadable;
    bool dense       = true;
    int64_t expected = 1;
    __int128 reach   = 0;  // last element's index in the storage
    // Sizes and strides are still outermost first here, so the walk starts at the end. Sizes (2,
    // 3) with strides (3, 1) match the expected 1 and then 3 and are dense; strides (1, 2) fail at
    // the first step and make a strided view. Both reach index 5.
    for (int i = ts.n_dims - 1; i >= 0; i--) {
        if (t.strides[i] < 0) return TorchLayout::Unreadable;
        if (ts.ne[i] != 1 && t.strides[i] != expected) dense = false;
        reach += static_cast<__int128>(ts.ne[i] - 1) * t.strides[i];
        // Testing at each dimension keeps the sum small enough for the next product to be added
        // within 128 bits.
        if (reach > static_cast<__int128>(kInt64Max)) return TorchLayout::Unreadable;
        expected *= ts.ne[i];  // bounded by the element count, cannot overflow
    }
    // The reach can fit while its size in bytes does not, and nbytes_to_read would then saturate.
    if ((reach + 1) * element_size > static_cast<__int128>(kInt64Max)) return TorchLayout::Unreadable;
    return dense ? TorchLayout::Dense : TorchLayout::Strided;
}

std::string torch_layout_text(const PickleObject& t) {
    std::string out = "sizes (";
    for (int i = 0; i < t.tensor.n_dims; i++) out += (i ? ", " : "") + std::to_string(t.tensor.ne[i]);
    out += "), strides (";
    for (int i = 0; i < t.n_strides; i++) out += (i ? ", " : "") + std::to_string(t.strides[i]);
    return out + ")";
}

// Reads a decimal number the way the pickle INT/LONG lines are read: leading blanks,
// optional sign, the longest run of digits; saturates at the 64-bit limits.
int64_t parse_decimal(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        i++;
    }
    uint64_t mag      = 0;
    bool saturated    = false;
    // The negative side allows one more: magnitudes go up to 2^63 with a minus sign and up to 2^63
    // - 1 without.
    const uint64_t lim = neg ? static_cast<uint64_t>(kInt64Max) + 1 : static_cast<uint64_t>(kInt64Max);
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        uint64_t d = static_cast<uint64_t>(s[i] - '0');
        // Asks whether mag * 10 + d would pass the limit, without computing it. At mag
        // 922337203685477580 the positive limit lets a digit 7 through and saturates on 8. Later
        // digits are then consumed without effect.
        if (saturated || mag > (lim - d) / 10) {
            saturated = true;
            continue;
        }
        mag = mag * 10 + d;
    }
    if (saturated) mag = lim;
    // A magnitude of 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    if (neg) return mag == static_cast<uint64_t>(kInt64Max) + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
    return static_cast<int64_t>(mag);
}

// Starts at the last byte, the most significant one: E9 03 becomes 0x03E9 = 1001. At most 8 bytes
// fit the result, and n = 0 gives 0.
uint64_t read_le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

using ValueRef = std::shared_ptr<PickleValue>;

// One machine serves one run over one buffer, which must outlive it because lines are read as
// views into it. The cursor stays within the buffer, values are shared between stack, memo and
// containers, and the budget shrinks with the values made and is not given back when they are
// dropped.
class PickleMachine {
public:
    PickleMachine(const uint8_t* data, size_t len, uint64_t budget, std::string* err)
        : data_(data), len_(len), err_(err), start_budget_(budget), budget_(budget) {}
    uint64_t budget_left() const { return budget_; }

    bool run(std::vector<TensorStorage>& out, std::unordered_map<std::string, uint64_t>& storage_nbytes);

private:
    // Without a message the previous error text is left as it was, so the caller can still
    // recognise an empty one.
    bool fail(const char* msg = nullptr) {
        if (msg && err_) *err_ = msg;
        return false;
    }
    bool fail(const std::string& msg) { return fail(msg.c_str()); }
    // Compares with the bytes left instead of adding to the cursor, so a huge length cannot
    // overflow the sum.
    bool need(size_t n) const { return n <= len_ - pos_; }
    bool take(size_t n, const uint8_t** p) {
        if (!need(n)) return false;
        *p = data_ + pos_;
        pos_ += n;
        return true;
    }
    bool take_le(int n, uint64_t* v) {
        const uint8_t* p;
        if (!take(static_cast<size_t>(n), &p)) return false;
        *v = read_le(p, n);
        return true;
    }
    // The newline is left out of the line and the cursor moves past it. Without a newline nothing
    // is consumed.
    bool take_line(std::string_view* line) {
        const void* nl = std::memchr(data_ + pos_, 0x0A, len_ - pos_);
        if (!nl) return false;
        size_t end = static_cast<size_t>(static_cast<const uint8_t*>(nl) - data_);
        *line      = std::string_view(reinterpret_cast<const char*>(data_ + pos_), end - pos_);
        pos_       = end + 1;
        return true;
    }
    bool take_bytes(uint64_t n, std::string* out) {
        // The length is checked before the copy, so a string declared larger than the input
        // allocates nothing.
        if (n > len_ - pos_) return false;
        out->assign(reinterpret_cast<const char*>(data_ + pos_), static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return true;
    }
    // Charges bytes of memory against the budget; a failed charge also stops the opcode loop.
    bool charge(uint64_t bytes) {
        // A refused charge leaves the budget as it was. The limit in the message is rounded up to
        // whole megabytes, so 16 MB plus one byte reads as 17.
        if (bytes > budget_) {
            exhausted_ = true;
            return fail(sd_format("torch pickle is too large to read (values exceed %llu MB at offset %zu)",
                                  static_cast<unsigned long long>((start_budget_ + (1 << 20) - 1) >> 20), pos_));
        }
        budget_ -= bytes;
        return true;
    }
    bool push_ref(ValueRef v) {
        // The budget does not cover this case well: duplicating a value costs one reference, so
        // the count of stack entries has its own limit.
        if (stack_.size() >= kMaxStack) {
            exhausted_ = true;
            return fail(sd_format("torch pickle stack exceeds %zu values at offset %zu", kMaxStack, pos_));
        }
        stack_.push_back(std::move(v));
        return true;
    }
    // Pushes a newly made value, charging its node, text and object.
    bool push(PickleValue v) {
        // The charge comes before the shared node is allocated, so a value over budget is dropped
        // instead of stored.
        if (!charge(kNodeBytes + v.text.size() + (v.object ? kObjectBytes : 0))) return false;
        return push_ref(std::make_shared<PickleValue>(std::move(v)));
    }
    bool push_string(std::string s) {
        PickleValue v;
        v.kind = PickleKind::String;
        v.text = std::move(s);
        return push(std::move(v));
    }
    bool push_int(int64_t i) {
        PickleValue v;
        v.kind      = PickleKind::Int;
        v.int_value = i;
        return push(std::move(v));
    }
    bool push_bool(bool b) {
        PickleValue v;
        v.kind       = PickleKind::Bool;
        v.bool_value = b;
        return push(std::move(v));
    }
    bool push_kind(PickleKind k) {
        PickleValue v;
        v.kind = k;
        return push(std::move(v));
    }
    // Copies share their values; a container is copied (one level) only when it is changed
    // while shared, so that memo entries and duplicates keep the value they had.
    PickleValue* writable(size_t at) {
        // Changes go through this slot, and a value that also sits in a container or the memo has
        // a second owner and is copied first. A child therefore does not change after it was
        // adopted: its recorded depth stays right, and no container can come to hold itself.
        ValueRef& r = stack_[at];
        if (r.use_count() > 1) {
            // The copy duplicates references and no children: one for each item, two for each
            // dictionary entry. The cost grows with the container, which keeps repeated copying of
            // a large one within the budget.
            if (!charge(kNodeBytes + r->text.size() + kRefBytes * (r->items.size() + 2 * r->entries.size()))) return nullptr;
            r = std::make_shared<PickleValue>(*r);
        }
        return r.get();
    }
    // Adds a child to a container's depth; the child's reference is charged.
    bool adopt(PickleValue& parent, const PickleValue& child) {
        // The depth is one more than that of the deepest child: adding a child of depth 2 to an
        // empty list gives 3. It is kept up to date on insertion, so no tree walk is needed.
        parent.depth = std::max(parent.depth, child.depth + 1);
        if (parent.depth > kMaxDepth) return fail("torch pickle is nested too deeply");
        return charge(kRefBytes);
    }
    bool find_mark(size_t* at) const {
        // Searches from the top, so nested groups pair with the nearest mark.
        for (size_t i = stack_.size(); i-- > 0;) {
            if (stack_[i]->kind == PickleKind::Mark) {
                *at = i;
                return true;
            }
        }
        return false;
    }
    // Replaces the stack from `from` on, and `drop` values below it, by one container of `kind`.
    bool collapse(PickleKind kind, size_t from, size_t drop) {
        PickleValue c;
        c.kind = kind;
        for (size_t i = from; i < stack_.size(); i++) {
            if (!adopt(c, *stack_[i])) return false;
            // Each value is adopted before it is moved, since the move leaves an empty reference
            // in its slot.
            c.items.push_back(std::move(stack_[i]));
        }
        // Cuts away the emptied slots and the dropped ones. For [a, mark, x, y], `from` is 2 and
        // `drop` is 1, which leaves [a], and the new container lands on top of it.
        stack_.resize(from - drop);
        if (!charge(kNodeBytes)) return false;
        return push_ref(std::make_shared<PickleValue>(std::move(c)));
    }
    // Replaces the mark and the values above it by one container of `kind`; without a mark it
    // fails with `no_mark` (LIST alone has a message).
    bool collapse_to(PickleKind kind, const char* no_mark = nullptr) {
        size_t m;
        if (!find_mark(&m)) return fail(no_mark);
        return collapse(kind, m + 1, 1);
    }
    bool tuple_n(size_t n) {
        // These opcodes use no mark, so the count is checked here; otherwise the start index would
        // wrap below zero.
        if (stack_.size() < n) return false;
        return collapse(PickleKind::Tuple, stack_.size() - n, 0);
    }
    bool append_marked(bool dict) {
        size_t m;
        // A mark at the very bottom has no container beneath it to extend.
        if (!find_mark(&m) || m == 0) return false;
        const PickleKind k = stack_[m - 1]->kind;
        if (dict ? (k != PickleKind::Dict && k != PickleKind::OrderedDict) : k != PickleKind::List) return false;
        // The mark and the values above it stay in place until the final resize, so the positions
        // used below remain valid after the target has been copied.
        PickleValue* target = writable(m - 1);
        if (!target) return false;
        if (dict) {
            // Values come as key, value, key, value. The condition needs a full pair, so a key
            // left over at the end is discarded by the resize.
            for (size_t i = m + 1; i + 1 < stack_.size(); i += 2) {
                if (!adopt(*target, *stack_[i]) || !adopt(*target, *stack_[i + 1])) return false;
                target->entries.push_back({std::move(stack_[i]), std::move(stack_[i + 1])});
            }
        } else {
            for (size_t i = m + 1; i < stack_.size(); i++) {
                if (!adopt(*target, *stack_[i])) return false;
                target->items.push_back(std::move(stack_[i]));
            }
        }
        stack_.resize(m);
        return true;
    }
    bool memo_put(uint32_t idx) {
        if (stack_.empty() || !charge(kMemoBytes)) return false;
        // The memo shares the value and leaves it on the stack. An index used before is
        // overwritten.
        memo_[idx] = stack_.back();
        return true;
    }
    bool memo_get(uint32_t idx) {
        auto it = memo_.find(idx);
        // An index that was not stored fails the parse, as no value could take its place.
        if (it == memo_.end() || !charge(kRefBytes)) return false;
        return push_ref(it->second);
    }
    bool persistent_id(std::unordered_map<std::string, uint64_t>& storage_nbytes);
    bool reduce();
    bool rebuild_tensor(const PickleValue& args);
    bool collect(const PickleValue& v, std::vector<TensorStorage>& out, uint64_t* visits);

    const uint8_t* data_;
    size_t len_;
    size_t pos_ = 0;
    std::string* err_;
    uint64_t start_budget_;
    uint64_t budget_;
    // Set when the budget or the stack limit is hit, and checked by run after each opcode.
    bool exhausted_ = false;
    std::vector<ValueRef> stack_;
    std::unordered_map<uint32_t, ValueRef> memo_;
};

// Consumes the tuple that names a storage: the text "storage", the storage class, the key, an item
// that is not examined here, and the number of elements. It pushes a Storage value and records the
// size in bytes, against which the file readers later check the tensors.
bool PickleMachine::persistent_id(std::unordered_map<std::string, uint64_t>& storage_nbytes) {
    if (stack_.empty()) return false;
    ValueRef pid = std::move(stack_.back());
    stack_.pop_back();
    // More than five items are accepted and the extra ones ignored.
    if (pid->kind != PickleKind::Tuple || pid->items.size() < 5) return false;
    const auto& it = pid->items;
    if (it[0]->kind != PickleKind::String || it[0]->text != "storage") return false;
    if (it[1]->kind != PickleKind::Global || it[4]->kind != PickleKind::Int) return false;
    std::string key = pickle_value_to_key(*it[2]);
    if (key.empty()) return false;
    TorchStorageType st;
    if (!lookup_torch_storage_type(it[1]->text, &st)) return false;
    int64_t count = it[4]->int_value;
    uint64_t bytes;
    // The count is in elements: 1000 in a FloatStorage make 4000 bytes. Negative counts and
    // products beyond 64 bits are refused.
    if (count < 0 || !model_io_util::mul_u64(static_cast<uint64_t>(count), static_cast<uint64_t>(st.element_size), &bytes)) {
        return fail("invalid storage size in torch pickle");
    }
    // The key is kept twice, in the size map and in the storage object, so its length is charged
    // twice.
    if (!charge(kMemoBytes + 2 * key.size())) return false;
    // Tensors that share a storage repeat its declaration, and the latest size replaces the
    // earlier one.
    storage_nbytes[key] = bytes;
    auto obj            = std::make_shared<PickleObject>();
    obj->storage_key    = key;
    obj->storage_type   = st.type;
    obj->storage_is_f64 = st.is_f64;
    obj->storage_is_i64 = st.is_i64;
    obj->element_size   = st.element_size;
    obj->byte_size      = bytes;
    PickleValue s;
    s.kind   = PickleKind::Storage;
    s.object = std::move(obj);
    return push(std::move(s));
}

// Relies on reduce having checked that there are at least four arguments and that they are a
// Storage, an Int and two Tuples. The kinds of the numbers inside the tuples are checked here.
bool PickleMachine::rebuild_tensor(const PickleValue& args) {
    const PickleObject& storage = *args.items[0]->object;
    const PickleValue& sizes    = *args.items[2];
    const PickleValue& strides  = *args.items[3];
    auto obj                    = std::make_shared<PickleObject>();
    PickleObject& t             = *obj;
    TensorStorage& ts           = t.tensor;
    ts.type                     = storage.storage_type;
    ts.is_f64                   = storage.storage_is_f64;
    ts.is_i64                   = storage.storage_is_i64;
    ts.storage_key              = storage.storage_key;
    ts.expected_type            = GGML_TYPE_COUNT;
    ts.index_in_zip             = -1;
    int64_t storage_offset      = args.items[1]->int_value;
    uint64_t off;
    // The pickle counts the offset in elements and the record in bytes: 10 elements into a
    // DoubleStorage become 80.
    if (storage_offset < 0 || storage.element_size == 0 ||
        !model_io_util::mul_u64(static_cast<uint64_t>(storage_offset), static_cast<uint64_t>(storage.element_size), &off)) {
        return fail("invalid tensor storage offset in torch pickle");
    }
    ts.offset = off;
    // Larger tuples would write past the fixed arrays of SD_MAX_DIMS entries.
    if (sizes.items.size() > SD_MAX_DIMS || strides.items.size() > SD_MAX_DIMS) return false;
    for (size_t i = 0; i < sizes.items.size(); i++) {
        if (sizes.items[i]->kind != PickleKind::Int) return false;
        // The extents stay outermost first until collect reverses them, because the layout check
        // and its message use that order.
        ts.ne[i] = sizes.items[i]->int_value;
    }
    ts.n_dims = static_cast<int32_t>(sizes.items.size());
    for (size_t i = 0; i < strides.items.size(); i++) {
        if (strides.items[i]->kind != PickleKind::Int) return false;
        t.strides[i] = strides.items[i]->int_value;
    }
    t.n_strides = static_cast<int32_t>(strides.items.size());
    switch (classify_torch_tensor_layout(t, storage.element_size)) {
        case TorchLayout::Dense: break;
        case TorchLayout::Strided:
            // Innermost first, like the extents once the state dict is collected.
            ts.is_strided = true;
            // Sizes (2, 3) with strides (1, 2) store {2, 1} here, which matches the extents {3, 2}
            // that collect produces.
            for (int i = 0; i < ts.n_dims; i++) ts.strides[i] = t.strides[ts.n_dims - 1 - i];
            break;
        // The parse goes on, and the text becomes an error when collect meets the tensor under a
        // name. An unreadable tensor that the state dict does not use thus does no harm.
        case TorchLayout::Unreadable: t.unreadable = "a layout that cannot be read: " + torch_layout_text(t); break;
    }
    if (!charge(ts.storage_key.size() + t.unreadable.size())) return false;
    PickleValue v;
    v.kind   = PickleKind::Tensor;
    v.object = std::move(obj);
    return push(std::move(v));
}

// The arguments lie on top with the callable beneath. No call takes place: an empty ordered
// dictionary and the two tensor rebuilders are imitated by making the value they would return.
bool PickleMachine::reduce() {
    if (stack_.size() < 2) return false;
    ValueRef args = std::move(stack_.back());
    stack_.pop_back();
    ValueRef callable = std::move(stack_.back());
    stack_.pop_back();
    if (callable->kind == PickleKind::Global && args->kind == PickleKind::Tuple) {
        const auto& a = args->items;
        if (callable->text == "collections.OrderedDict" && a.empty()) return push_kind(PickleKind::OrderedDict);
        if ((callable->text == "torch._utils._rebuild_tensor_v2" || callable->text == "torch._utils._rebuild_tensor") &&
            a.size() >= 4 && a[0]->kind == PickleKind::Storage && a[1]->kind == PickleKind::Int &&
            a[2]->kind == PickleKind::Tuple && a[3]->kind == PickleKind::Tuple) {
            return rebuild_tensor(*args);
        }
    }
    // The result of an unknown callable becomes None. That keeps the stack in step, so other
    // objects in the checkpoint do not stop the parse.
    return push_kind(PickleKind::None);
}

// Appends the tensors of a dictionary (nested dictionaries included). Shared values can make
// a small pickle describe a huge tree, so the entries visited are bounded too.
bool PickleMachine::collect(const PickleValue& v, std::vector<TensorStorage>& out, uint64_t* visits) {
    // A value that is no dictionary adds nothing and is no error here; run reports it if no tensor
    // was found at all.
    if (v.kind != PickleKind::Dict && v.kind != PickleKind::OrderedDict) return true;
    for (const auto& [key, value] : v.entries) {
        // The counter is shared by the whole recursion, so a dictionary reached along several
        // paths counts again each time.
        if (++*visits > kMaxVisits) return fail("torch pickle state dict has too many entries");
        if (key->kind == PickleKind::String && value->kind == PickleKind::Tensor) {
            if (!value->object->unreadable.empty()) return fail("tensor '" + key->text + "' has " + value->object->unreadable);
            if (!charge(sizeof(TensorStorage) + key->text.size())) return false;
            // Copied and not moved, because tied weights can refer to one tensor value under
            // several names.
            TensorStorage ts = value->object->tensor;
            // The name is the tensor's own key; the keys of the dictionaries around it are not put
            // in front.
            ts.name          = key->text;
            // Turns the order to innermost first and leaves the unused places at 1: {2, 3, 1, 1,
            // 1} becomes {3, 2, 1, 1, 1}. The strides were already reversed when the tensor was
            // rebuilt.
            std::reverse(ts.ne, ts.ne + ts.n_dims);
            out.push_back(std::move(ts));
        } else if (value->kind == PickleKind::Dict || value->kind == PickleKind::OrderedDict) {
            if (!collect(*value, out, visits)) return false;
        }
    }
    return true;
}

// Reads one opcode at a time, and each case consumes exactly its operands, since the next opcode
// starts right behind them. The run succeeds at STOP; `out` is extended there and is unchanged on
// failure, while `storage_nbytes` may keep sizes from an unfinished run.
bool PickleMachine::run(std::vector<TensorStorage>& out, std::unordered_map<std::string, uint64_t>& storage_nbytes) {
    // A protocol opcode with a version from 2 to 5 must come first, so protocols 0 and 1, which
    // lack it, are refused.
    if (len_ < 2 || data_[0] != 0x80 || data_[1] < 2 || data_[1] > 5) return fail("unsupported torch pickle protocol");
    pos_ = 2;
    while (pos_ < len_) {
        const size_t op_at = pos_;
        const uint8_t op   = data_[pos_++];
        uint64_t n;
        std::string_view line;
        std::string bytes;
        bool ok = true;
        switch (op) {
            case 0x28: ok = push_kind(PickleKind::Mark); break;
            case 0x29: ok = push_kind(PickleKind::Tuple); break;
            case 0x2E: {  // STOP
                if (stack_.empty()) return fail("empty torch pickle stack");
                // Records gather in a separate list, so a failure halfway through the walk adds
                // nothing to `out`.
                std::vector<TensorStorage> found;
                uint64_t visits = 0;
                // The result is the value on top; values left below it are ignored.
                if (!collect(*stack_.back(), found, &visits)) return false;
                if (found.empty()) return fail("torch pickle does not contain a supported state_dict");
                out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
                return true;
            }
            case 0x30:
                if (stack_.empty()) return false;
                stack_.pop_back();
                break;
            case 0x31: {
                size_t m;
                if (!find_mark(&m)) return false;
                // Drops the mark together with the values above it.
                stack_.resize(m);
                break;
            }
            // The duplicate shares the value, so one reference is charged and no node.
            case 0x32: ok = !stack_.empty() && charge(kRefBytes) && push_ref(stack_.back()); break;
            case 0x42:
            case 0x54:
            case 0x58:  // BINBYTES, BINSTRING, BINUNICODE
                // The 4-byte length is taken as signed, so 0x80000000 and above are refused.
                ok = take_le(4, &n) && static_cast<int32_t>(static_cast<uint32_t>(n)) >= 0 && take_bytes(n, &bytes) &&
                     push_string(std::move(bytes));
                break;
            case 0x43:
            case 0x55:
            case 0x8C:  // SHORT_BINBYTES, SHORT_BINSTRING, SHORT_BINUNICODE
                ok = take_le(1, &n) && take_bytes(n, &bytes) && push_string(std::move(bytes));
                break;
            case 0x8D:
            case 0x8E:
            case 0x96:  // BINUNICODE8, BINBYTES8, BYTEARRAY8
                ok = take_le(8, &n) && take_bytes(n, &bytes) && push_string(std::move(bytes));
                break;
            // Floating-point values are not needed for any record; a None keeps their place on the
            // stack.
            case 0x46: ok = take_line(&line) && push_kind(PickleKind::None); break;
            case 0x47: ok = take_le(8, &n) && push_kind(PickleKind::None); break;
            case 0x49:
                if (!take_line(&line)) return false;
                // In this text form "01" and "00" stand for booleans, while "1" and "0" are
                // integers.
                if (line == "01") {
                    ok = push_bool(true);
                } else if (line == "00") {
                    ok = push_bool(false);
                } else {
                    ok = push_int(parse_decimal(line));
                }
                break;
            // The cast through 32 bits restores the sign: FF FF FF FF becomes -1, where the
            // shorter forms below stay unsigned.
            case 0x4A: ok = take_le(4, &n) && push_int(static_cast<int32_t>(static_cast<uint32_t>(n))); break;
            case 0x4B: ok = take_le(1, &n) && push_int(static_cast<int64_t>(n)); break;
            case 0x4D: ok = take_le(2, &n) && push_int(static_cast<int64_t>(n)); break;
            case 0x4C:
                if (!take_line(&line)) return false;
                if (!line.empty() && line.back() == 'L') line.remove_suffix(1);
                ok = push_int(parse_decimal(line));
                break;
            case 0x4E: ok = push_kind(PickleKind::None); break;
            case 0x51: ok = persistent_id(storage_nbytes); break;
            case 0x52: ok = reduce(); break;
            case 0x53: {
                if (!take_line(&line)) return false;
                // A matching pair of outer quotes is removed. Escape sequences inside the text are
                // kept as they are written.
                if (line.size() >= 2 && (line.front() == '\'' || line.front() == '"') && line.back() == line.front()) {
                    line = line.substr(1, line.size() - 2);
                }
                ok = push_string(std::string(line));
                break;
            }
            case 0x56: ok = take_line(&line) && push_string(std::string(line)); break;
            case 0x5D: ok = push_kind(PickleKind::List); break;
            case 0x61: {  // APPEND
                if (stack_.size() < 2 || stack_[stack_.size() - 2]->kind != PickleKind::List) return false;
                ValueRef v = std::move(stack_.back());
                stack_.pop_back();
                // The value was popped first, so the list is now the top slot. It must be made
                // writable before the append, or a memoised list would grow as well.
                PickleValue* list = writable(stack_.size() - 1);
                ok                = list && adopt(*list, *v);
                if (ok) list->items.push_back(std::move(v));
                break;
            }
            case 0x62:  // BUILD: the state is dropped
                if (stack_.size() < 2) return false;
                // The object that would receive the state stays on the stack as the result.
                stack_.pop_back();
                break;
            case 0x63: {
                std::string_view module, name;
                if (!take_line(&module) || !take_line(&name)) return false;
                PickleValue g;
                g.kind = PickleKind::Global;
                // Module and name arrive as two lines and are joined with a dot, as in
                // "collections.OrderedDict", the form that reduce and the storage table compare
                // with.
                g.text = std::string(module) + "." + std::string(name);
                ok     = push(std::move(g));
                break;
            }
            case 0x65:
            case 0x90:  // APPENDS, ADDITEMS
                // Sets are held as lists, so adding to a set works like extending a list.
                ok = append_marked(false);
                break;
            case 0x68: ok = take_le(1, &n) && memo_get(static_cast<uint32_t>(n)); break;
            case 0x6A: ok = take_le(4, &n) && memo_get(static_cast<uint32_t>(n)); break;
            case 0x6C: ok = collapse_to(PickleKind::List, "torch pickle list without mark"); break;
            case 0x71: ok = take_le(1, &n) && memo_put(static_cast<uint32_t>(n)); break;
            case 0x72: ok = take_le(4, &n) && memo_put(static_cast<uint32_t>(n)); break;
            case 0x73: {  // SETITEM
                // The dictionary, the key and the value must be there, with the value on top.
                if (stack_.size() < 3) return false;
                const PickleKind k = stack_[stack_.size() - 3]->kind;
                if (k != PickleKind::Dict && k != PickleKind::OrderedDict) return false;
                ValueRef value = std::move(stack_.back());
                stack_.pop_back();
                ValueRef key = std::move(stack_.back());
                stack_.pop_back();
                PickleValue* dict = writable(stack_.size() - 1);
                ok                = dict && adopt(*dict, *key) && adopt(*dict, *value);
                // Entries are appended without a search for an equal key, so a repeated key is
                // kept twice and collect sees both.
                if (ok) dict->entries.push_back({std::move(key), std::move(value)});
                break;
            }
            case 0x74: ok = collapse_to(PickleKind::Tuple); break;
            case 0x75: ok = append_marked(true); break;
            case 0x7D: ok = push_kind(PickleKind::Dict); break;
            case 0x85: ok = tuple_n(1); break;
            case 0x86: ok = tuple_n(2); break;
            case 0x87: ok = tuple_n(3); break;
            case 0x88: ok = push_bool(true); break;
            case 0x89: ok = push_bool(false); break;
            case 0x8A: {
                const uint8_t* p;
                // The operand may have up to 8 bytes, which is what the 64-bit reader can hold;
                // longer integers fail the parse.
                ok = take_le(1, &n) && n <= 8 && take(static_cast<size_t>(n), &p) &&
                     push_int(static_cast<int64_t>(read_le(p, static_cast<int>(n))));
                break;
            }
            case 0x8F: ok = push_kind(PickleKind::List); break;
            case 0x91: ok = collapse_to(PickleKind::List); break;
            case 0x93: {  // STACK_GLOBAL
                if (stack_.size() < 2) return false;
                const PickleValue& name   = *stack_[stack_.size() - 1];
                const PickleValue& module = *stack_[stack_.size() - 2];
                if (name.kind != PickleKind::String || module.kind != PickleKind::String) return false;
                PickleValue g;
                g.kind = PickleKind::Global;
                // The text is built before the resize, because `name` and `module` refer to values
                // that the stack may release at that point.
                g.text = module.text + "." + name.text;
                stack_.resize(stack_.size() - 2);
                ok = push(std::move(g));
                break;
            }
            // This opcode carries no index; the number of values memoised so far serves as the
            // next one.
            case 0x94: ok = memo_put(static_cast<uint32_t>(memo_.size())); break;
            // The frame length is read and dropped, since the opcodes inside the frame follow in
            // the same buffer.
            case 0x95: ok = take_le(8, &n); break;
            // The operand length of an unknown opcode is not known either, so the parse cannot
            // skip it and go on.
            default: return fail(sd_format("unsupported torch pickle opcode 0x%02X at offset %zu", op, op_at));
        }
        if (!ok || exhausted_) return false;
    }
    // Reached when the input ends on an opcode boundary without a STOP.
    return fail("unterminated torch state_dict pickle");
}

}  // namespace

bool parse_torch_state_dict_pickle(const uint8_t* data,
                                   size_t len,
                                   std::vector<TensorStorage>& out,
                                   std::unordered_map<std::string, uint64_t>& storage_nbytes,
                                   std::string* err,
                                   uint64_t* budget) {
    // A null pointer becomes an empty input, which the protocol check refuses before any byte is
    // read.
    if (data == nullptr) len = 0;
    PickleMachine machine(data, len, budget ? *budget : torch_pickle_budget(len), err);
    const bool ok = machine.run(out, storage_nbytes);
    // Written back after a failure too, so that a caller sharing one budget between pickles sees
    // what was spent.
    if (budget) *budget = machine.budget_left();
    return ok;
}

uint64_t torch_pickle_budget(uint64_t pickle_bytes) {
    // Grows from 16 MB by 32 bytes per pickle byte up to 80 MB: a pickle of 1 MB gets 48 MB, and
    // from 2 MB on the cap applies. The inner limit keeps the multiplication from overflowing.
    return std::min<uint64_t>(kMinBudget + 32 * std::min<uint64_t>(pickle_bytes, kMaxBudget), kMaxBudget);
}

// Finds the end of a pickle by stepping over opcodes and their operands until STOP. A search for
// the STOP byte alone would fail, because the same byte can occur inside strings and numbers. It
// accepts some opcodes that PickleMachine refuses, so a pickle that is merely passed over may
// contain them.
bool skip_pickle_object(const uint8_t* data, size_t len, size_t* consumed) {
    if (data == nullptr) return false;
    size_t pos = 0;
    auto skip = [&](uint64_t n) {
        if (n > len - pos) return false;
        pos += static_cast<size_t>(n);
        return true;
    };
    // Reads a length of `width` bytes and then steps over that many bytes of data, with separate
    // checks for the two parts.
    auto skip_len = [&](int width) {
        if (static_cast<size_t>(width) > len - pos) return false;
        uint64_t n = read_le(data + pos, width);
        pos += static_cast<size_t>(width);
        return skip(n);
    };
    auto skip_line = [&]() {
        const void* nl = std::memchr(data + pos, 0x0A, len - pos);
        if (!nl) return false;
        pos = static_cast<size_t>(static_cast<const uint8_t*>(nl) - data) + 1;
        return true;
    };
    while (pos < len) {
        uint8_t op = data[pos++];
        bool ok;
        switch (op) {
            case 0x2E:
                // The count includes the STOP byte, so the next pickle in the file starts exactly
                // there.
                if (consumed) *consumed = pos;
                return true;
            // These opcodes have no operand; the groups after them are sorted by operand width,
            // then by length prefix, then by text lines.
            case 0x28: case 0x29: case 0x30: case 0x31: case 0x32: case 0x4E: case 0x51: case 0x52:
            case 0x5D: case 0x61: case 0x62: case 0x65: case 0x6C: case 0x6F: case 0x73: case 0x74:
            case 0x75: case 0x7D: case 0x81: case 0x85: case 0x86: case 0x87: case 0x88: case 0x89:
            case 0x8F: case 0x90: case 0x91: case 0x92: case 0x93: case 0x94: case 0x97: case 0x98:
                ok = true;
                break;
            case 0x4B: case 0x68: case 0x71: case 0x80: case 0x82: ok = skip(1); break;
            case 0x4D: case 0x83: ok = skip(2); break;
            case 0x4A: case 0x6A: case 0x72: case 0x84: ok = skip(4); break;
            case 0x47: case 0x95: ok = skip(8); break;
            case 0x43: case 0x55: case 0x8A: case 0x8C: ok = skip_len(1); break;
            case 0x42: case 0x54: case 0x58: case 0x8B: ok = skip_len(4); break;
            case 0x8D: case 0x8E: case 0x96: ok = skip_len(8); break;
            case 0x46: case 0x49: case 0x4C: case 0x50: case 0x53: case 0x56: ok = skip_line(); break;
            // Two lines follow, one for the module and one for the name.
            case 0x63: case 0x69: ok = skip_line() && skip_line(); break;
            // Guessing a width here would lose the opcode boundaries, so the walk gives up.
            default: ok = false; break;
        }
        if (!ok) return false;
    }
    return false;
}

bool pickle_object_is_torch_magic_number(const uint8_t* data, size_t len) {
    static const uint8_t magic[] = {0x80, 0x00, 0x8A, 0x0A, 0x6C, 0xFC, 0x9C, 0x46, 0xF9, 0x20, 0x6A, 0xA8, 0x50, 0x19, 0x2E};
    if (data == nullptr || len < sizeof(magic)) return false;
    if (data[0] != magic[0]) return false;
    // The comparison leaves out the byte at index 1, the protocol version, so the number is
    // recognised whichever protocol wrote it. Bytes after the matched length are not examined.
    return std::memcmp(data + 2, magic + 2, sizeof(magic) - 2) == 0;
}

// Accepts a pickle that holds just one integer: the protocol opcode and its version, an integer
// opcode, its operand and STOP. For example, 80 02 4D E9 03 2E gives 1001. When it returns false,
// `value` is not written.
bool parse_pickle_uint32_object(const uint8_t* data, size_t len, uint32_t* value) {
    if (data == nullptr || len < 4 || data[0] != 0x80) return false;
    switch (data[2]) {
        case 0x4A:
            // Each width needs its own minimum length, so that the operand and the STOP behind it
            // can be read: 8, 6 or 5 bytes.
            if (len < 8 || data[7] != 0x2E) return false;
            *value = static_cast<uint32_t>(read_le(data + 3, 4));
            return true;
        case 0x4D:
            if (len < 6 || data[5] != 0x2E) return false;
            *value = static_cast<uint32_t>(read_le(data + 3, 2));
            return true;
        case 0x4B:
            if (len < 5 || data[4] != 0x2E) return false;
            *value = data[3];
            return true;
        default: return false;
    }
}
