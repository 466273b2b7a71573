#include "json/json.hpp"

#include <utility>
#include <vector>

namespace json {

namespace {

// v's scalar part (kind, bool, number, string) copied into out.
void CopyScalar(const Value& v, Value& out) {
    out.kind = v.kind;
    out.boolean = v.boolean;
    out.number = v.number;
    out.string = v.string;
}

bool HasElements(const Value& v) { return !v.array.empty() || !v.object.empty(); }

}  // namespace

Value::Value(const Value& other) {
    // Level by level from a list of the copies still to fill: an element's
    // copy is added to its parent whole (scalar part first), so its address
    // holds while it waits in the list.
    std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        CopyScalar(*from, *to);
        to->array.resize(from->array.size());
        for (size_t i = 0; i < from->array.size(); ++i) pending.emplace_back(&from->array[i], &to->array[i]);
        for (const auto& [key, e] : from->object)
            pending.emplace_back(&e, &to->object.try_emplace(to->object.end(), key)->second);
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) *this = Value(other);
    return *this;
}

// Values being destroyed inside one another on this thread.
thread_local int t_destroying = 0;

Value::~Value() {
    if (!HasElements(*this)) return;
    // A shallow tree is destroyed as usual, each value in its parent's
    // destructor, down to this many levels.
    constexpr int kNativeLevels = 16;
    if (t_destroying < kNativeLevels) {
        ++t_destroying;
        array.clear();
        object.clear();
        --t_destroying;
        return;
    }
    // Below them, the elements that hold elements of their own are taken
    // out, level by level, and each is destroyed once it holds none: no
    // destructor here runs another one more than a level deeper.
    std::vector<Value> pending;
    auto takeOut = [&pending](Value& v) {
        for (Value& e : v.array)
            if (HasElements(e)) pending.push_back(std::move(e));
        for (auto& member : v.object)
            if (HasElements(member.second)) pending.push_back(std::move(member.second));
    };
    takeOut(*this);
    while (!pending.empty()) {
        Value v = std::move(pending.back());
        pending.pop_back();
        takeOut(v);
    }
}

const Value* Value::Find(std::string_view key) const {
    if (kind != Kind::Object) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &it->second;
}

}  // namespace json
