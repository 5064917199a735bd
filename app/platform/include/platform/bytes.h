// Bytes handed to the platform in one piece (page-scheme answers): owned text or a mapped file, shared
// so that the platform may keep them after the call that produced them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace talvora::platform {

class Bytes {
public:
    virtual ~Bytes() = default;
    virtual const char* data() const = 0;
    virtual size_t size() const = 0;
};

class OwnedBytes : public Bytes {
public:
    explicit OwnedBytes(std::string text) : text_(std::move(text)) {}
    const char* data() const override { return text_.data(); }
    size_t size() const override { return text_.size(); }

private:
    std::string text_;
};

inline std::shared_ptr<const Bytes> bytes_of(std::string text) {
    return std::make_shared<OwnedBytes>(std::move(text));
}

}  // namespace talvora::platform
