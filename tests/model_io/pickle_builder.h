// Builds pickles opcode by opcode for the pickle-reader tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mio_test {

// Appends pickle opcodes and their operands to one growing byte vector and returns itself, so
// calls chain in stream order. The constructor writes the two-byte protocol header; stop() writes
// the closing opcode, and a test that omits it gets an unterminated stream. Nothing is checked for
// balance, so op() and raw() can also emit stray marks, cut operands or unknown opcodes. Larger
// helpers such as tensor() are composed from the smaller ones.
class PickleBuilder {
public:
    explicit PickleBuilder(int protocol = 2) { bytes = {0x80, static_cast<uint8_t>(protocol)}; }

    PickleBuilder& op(uint8_t b) {
        bytes.push_back(b);
        return *this;
    }
    PickleBuilder& raw(const std::vector<uint8_t>& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    PickleBuilder& str(const std::string& s) {  // BINUNICODE
        op(0x58);
        for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(s.size() >> (8 * i)));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    PickleBuilder& global(const std::string& module, const std::string& name) {
        op(0x63);
        bytes.insert(bytes.end(), module.begin(), module.end());
        bytes.push_back('\n');
        bytes.insert(bytes.end(), name.begin(), name.end());
        bytes.push_back('\n');
        return *this;
    }
    // Picks the narrowest of three forms: 255 becomes 4B FF, 256 becomes 4A 00 01 00 00, and 1 <<
    // 62 takes 8A with a length byte of 8. The one-byte form is unsigned, so -1 becomes 4A FF FF
    // FF FF.
    PickleBuilder& integer(int64_t v) {
        if (v >= 0 && v < 256) {
            op(0x4B).op(static_cast<uint8_t>(v));
        } else if (v >= INT32_MIN && v <= INT32_MAX) {
            op(0x4A);
            for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
        } else {
            op(0x8A).op(8);
            for (int i = 0; i < 8; i++) bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
        }
        return *this;
    }
    PickleBuilder& tuple(const std::vector<int64_t>& values) {
        op(0x28);
        for (int64_t v : values) integer(v);
        return op(0x74);
    }
    PickleBuilder& ordered_dict() { return global("collections", "OrderedDict").op(0x29).op(0x52); }
    // Persistent id of a storage.
    PickleBuilder& storage(const std::string& cls, const std::string& key, int64_t count) {
        op(0x28).str("storage").global("torch", cls).str(key).str("cpu").integer(count).op(0x74).op(0x51);
        return *this;
    }
    // One _rebuild_tensor_v2 call.
    PickleBuilder& tensor(const std::string& cls,
                          const std::string& key,
                          int64_t count,
                          int64_t offset,
                          const std::vector<int64_t>& sizes,
                          const std::vector<int64_t>& strides) {
        // This mark stays open beneath the marks of the nested tuples, so the last 0x74 gathers
        // storage, offset, sizes, strides, false and an empty dictionary as the arguments of the
        // call.
        global("torch._utils", "_rebuild_tensor_v2").op(0x28);
        storage(cls, key, count).integer(offset).tuple(sizes).tuple(strides).op(0x89).ordered_dict();
        return op(0x74).op(0x52);
    }
    PickleBuilder& stop() { return op(0x2E); }

    std::vector<uint8_t> bytes;
};

}  // namespace mio_test
