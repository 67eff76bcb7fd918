#pragma once
// The JSON-like value in which request parameters and answer bodies travel.
// Everything here is inline: a host that only loads the plug-in must be able
// to build, copy and destroy values without linking against it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

enum class ApiValueKind : int32_t { Null = 0, Bool = 1, Int = 2, String = 3, Object = 4, Array = 5 };

class ApiValue {
public:
    // Keys compare as unsigned bytes (std::string's default), with no locale.
    using Members = std::map<std::string, ApiValue>;
    using Elements = std::vector<ApiValue>;

    ApiValue() = default;
    ApiValue(bool value) : kind_(ApiValueKind::Bool), boolean_(value) {}
    ApiValue(int32_t value) : kind_(ApiValueKind::Int), integer_(value) {}
    ApiValue(const std::string& value) : kind_(ApiValueKind::String), text_(value) {}
    ApiValue(std::string&& value) : kind_(ApiValueKind::String), text_(std::move(value)) {}
    // Without this, a string literal would pick the bool constructor.
    ApiValue(const char* value) : kind_(ApiValueKind::String), text_(value ? value : "") {}

    static ApiValue makeObject() {
        ApiValue v;
        v.kind_ = ApiValueKind::Object;
        return v;
    }
    static ApiValue makeArray() {
        ApiValue v;
        v.kind_ = ApiValueKind::Array;
        return v;
    }

    ApiValueKind kind() const { return kind_; }
    bool asBool(bool def = false) const { return kind_ == ApiValueKind::Bool ? boolean_ : def; }
    int32_t asInt(int32_t def = 0) const { return kind_ == ApiValueKind::Int ? integer_ : def; }
    const std::string& asString() const { return text_; }

    void set(const std::string& key, const ApiValue& value) {
        // Copy first: value may be *this or one of its members.
        insertMember(key, ApiValue(value));
    }
    // A value handed over by move is inserted without copying its subtree,
    // and a key handed over by move becomes the member's own.
    void set(const std::string& key, ApiValue&& value) { insertMember(key, std::move(value)); }
    void set(std::string&& key, ApiValue&& value) { insertMember(std::move(key), std::move(value)); }
    bool has(const std::string& key) const {
        return kind_ == ApiValueKind::Object && members_.find(key) != members_.end();
    }
    const ApiValue* find(const std::string& key) const {
        if (kind_ != ApiValueKind::Object) return nullptr;
        auto it = members_.find(key);
        return it == members_.end() ? nullptr : &it->second;
    }
    void append(const ApiValue& value) {
        ApiValue copy(value);
        if (kind_ != ApiValueKind::Array) {
            kind_ = ApiValueKind::Array;
            elements_.clear();
        }
        elements_.push_back(std::move(copy));
    }
    void append(ApiValue&& value) {
        ApiValue taken(std::move(value));
        if (kind_ != ApiValueKind::Array) {
            kind_ = ApiValueKind::Array;
            elements_.clear();
        }
        elements_.push_back(std::move(taken));
    }
    // Room for count elements, so that a list of known length is built
    // without regrowing; nothing for a value that is not an Array.
    void reserve(std::size_t count) {
        if (kind_ == ApiValueKind::Array) elements_.reserve(count);
    }
    const Members& members() const { return members_; }
    const Elements& elements() const { return elements_; }
    std::size_t size() const {
        if (kind_ == ApiValueKind::Object) return members_.size();
        if (kind_ == ApiValueKind::Array) return elements_.size();
        return 0;
    }

private:
    template <typename Key>
    void insertMember(Key&& key, ApiValue&& value) {
        // Taken out first: value may be *this or one of its members.
        ApiValue taken(std::move(value));
        if (kind_ != ApiValueKind::Object) {
            kind_ = ApiValueKind::Object;
            members_.clear();
        }
        members_.insert_or_assign(std::forward<Key>(key), std::move(taken));
    }

    ApiValueKind kind_ = ApiValueKind::Null;
    bool boolean_ = false;
    int32_t integer_ = 0;
    std::string text_;
    Members members_;
    Elements elements_;
};
