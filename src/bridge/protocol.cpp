#include "bridge/protocol.hpp"

#include <fmt/format.h>

#include <unordered_map>
#include <vector>

namespace vantorel::bridge {

std::string message_too_large_message(std::size_t bytes) {
    return fmt::format("IPC message of {} bytes refused: the limit is {} bytes", bytes, kMaxMessageBytes);
}

namespace {

using Json = util::Json;

// Builds the ordered wire type without its linear key search: ordered_json
// finds a key by scanning every key before it, which makes an object of n
// keys cost n^2 to parse.
class Builder {
public:
    explicit Builder(Json& root) : root_(root) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) {
        Json* slot = open(Json::object());
        frames_.push_back({slot, {}, nullptr});
        return true;
    }
    bool key(Json::string_t& k) {
        Frame& f = frames_.back();
        auto& members = f.value->get_ref<Json::object_t&>();
        f.next = find_member(f, members, k);
        if (!f.next) {
            if (members.size() >= kIndexFrom) f.index.emplace(k, members.size());
            members.emplace_back(std::move(k), nullptr);  // the vector's own append: no search
            f.next = &members.back().second;
        }
        return true;
    }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Json* slot = open(Json::array());
        frames_.push_back({slot, {}, nullptr});
        return true;
    }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    static constexpr std::size_t kIndexFrom = 16;

    struct Frame {
        Json* value;
        std::unordered_map<std::string, std::size_t> index;
        Json* next;  // the member slot the next value fills, in an object
    };

    // Small objects are scanned, large ones get an index of their keys.
    static Json* find_member(Frame& f, Json::object_t& members, const std::string& k) {
        if (members.size() < kIndexFrom) {
            for (auto& m : members)
                if (m.first == k) return &m.second;
            return nullptr;
        }
        if (f.index.empty())
            for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace((members.begin() + i)->first, i);
        auto it = f.index.find(k);
        return it == f.index.end() ? nullptr : &(members.begin() + it->second)->second;
    }

    // The slot of a new value: the root, the member just keyed, or a new
    // array element. Only the innermost container grows, so the slots of the
    // containers around it stay where they are.
    Json* open(Json value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& f = frames_.back();
        if (f.value->is_object()) {
            *f.next = std::move(value);
            return f.next;
        }
        auto& items = f.value->get_ref<Json::array_t&>();
        items.push_back(std::move(value));
        return &items.back();
    }
    bool put(Json value) {
        open(std::move(value));
        return true;
    }

    Json& root_;
    std::vector<Frame> frames_;
};

}  // namespace

util::Expected<util::Json> parse_json(std::string_view text) {
    if (!util::nesting_within(text)) return util::err(util::kTooDeep);
    Json root;
    Builder builder(root);
    try {
        if (Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true))
            return root;
    } catch (const nlohmann::json::exception&) {
        // reported below like any other malformed text
    }
    return util::err("invalid JSON");
}

util::Expected<Message> parse_message(std::string_view text) {
    if (text.size() > kMaxMessageBytes) return util::err(message_too_large_message(text.size()));
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return util::err(std::string(kInvalidMessage));
    auto& object = *parsed;
    auto cmd = object.find("cmd");
    if (cmd == object.end() || !cmd->is_string()) return util::err(std::string(kInvalidMessage));
    Message message;
    message.command = std::move(cmd->get_ref<std::string&>());
    if (auto args = object.find("args"); args != object.end() && args->is_object()) message.args = std::move(*args);
    return message;
}

std::string encode_reply(const ipc::Reply& reply) {
    // Written around the value's own text: the value is serialised once.
    if (reply.ok) return fmt::format(R"({{"ok":true,"value":{}}})", util::dump(reply.value));
    return fmt::format(R"({{"ok":false,"error":{}}})", util::dump(util::Json(reply.error)));
}

std::size_t append_event(std::string& batch, std::string_view name, std::string_view payload_json) {
    batch += batch.empty() ? '[' : ',';
    batch += '[';
    util::append_json_string(batch, name);
    batch += ',';
    const std::size_t at = batch.size();
    batch += payload_json;
    batch += ']';
    return at;
}

void close_event_batch(std::string& batch) { batch += batch.empty() ? "[]" : "]"; }

std::string encode_event_batch(std::span<const EventText> events) {
    std::size_t size = 2;
    for (const auto& e : events) size += e.name.size() + e.payload_json.size() + 8;
    std::string out;
    out.reserve(size);
    for (const auto& e : events) append_event(out, e.name, e.payload_json);
    close_event_batch(out);
    return out;
}

}  // namespace vantorel::bridge
