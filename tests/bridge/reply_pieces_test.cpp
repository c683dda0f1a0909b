/*
 * Checks how split_reply cuts a long JSON reply into a skeleton with one emptied array, the path
 * to that array and pieces holding its elements, or declines to cut. A table of cases pins exact
 * output, a list of broken texts must be refused, and generated documents are split whole and
 * damaged. nlohmann::json serves as the reference throughout: reassemble() puts a result together
 * again, which must equal the parsed input, and json::accept decides what counts as valid. Objects
 * are compared by value, so the order of keys is checked only by the literal skeletons.
 */
#include "bridge/reply_pieces.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace vantorel {
namespace {

using nlohmann::json;

// The page's work in C++: the skeleton, the path walked to its emptied
// array, every element of every piece appended there.
json reassemble(const bridge::ReplyPieces& r) {
    json doc = json::parse(r.skeleton);
    json* at = &doc;
    for (const json& step : json::parse(r.path_json)) {
        // String steps are object keys and numbers are array indices. at() throws on a step that
        // does not exist, where operator[] could create a member and hide a wrong path.
        at = step.is_string() ? &at->at(step.get<std::string>()) : &at->at(step.get<std::size_t>());
    }
    EXPECT_TRUE(at->is_array() && at->empty()) << r.path_json << " in " << r.skeleton;
    for (const std::string& piece : r.pieces) {
        // Each piece is a complete JSON array of its own. With no pieces the target simply stays
        // empty.
        for (json& element : json::parse(piece)) at->push_back(std::move(element));
    }
    return doc;
}

// `piece_bytes` is the size goal passed to split_reply. When `splits` is false the path, skeleton
// and pieces stay empty and are not compared.
struct Case {
    const char* name;
    std::string input;
    std::size_t piece_bytes;
    bool splits;
    std::string path, skeleton;
    std::vector<std::string> pieces;
};

// Wraps `inner` in brackets: nested(2, "1") gives "[[1]]".
std::string nested(int levels, const std::string& inner) {
    return std::string(static_cast<std::size_t>(levels), '[') + inner + std::string(static_cast<std::size_t>(levels), ']');
}

// The path that takes index 0 at each of n steps: zeros_path(3) gives "[0,0,0]".
std::string zeros_path(int n) {
    std::string p = "[";
    for (int i = 0; i < n; ++i) p += i ? ",0" : "0";
    return p + "]";
}

// The cases fix when an array is worth cutting. "[1,2,3,4]" is 9 bytes, which reaches two pieces
// of 4 but not two of 5, so the first is cut and the second refused. They also fix when the path
// goes deeper: in "[[1,2,3,4],1,2,33]" the inner array takes 9 of 18 bytes, exactly half, and
// stays an element, whereas "[10,20,30,40,50]" takes 16 of 22 and becomes the target.
const std::vector<Case>& cases() {
    // Refusals follow from the path as well. Sixteen steps are accepted and seventeen are not, and
    // a repeated key on the way is refused even when one spelling uses an escape, since the path
    // could not tell the two members apart. A repeated key elsewhere is kept in the skeleton. The
    // inputs with 100,000 brackets must be refused without exhausting the stack.
    static const std::vector<Case> all = {
        {"value_an_array", R"({"ok":true,"value":[1,22,333,4444]})", 6, true, R"(["value"])",
         R"({"ok":true,"value":[]})", {"[1,22]", "[333]", "[4444]"}},
        {"array_under_a_key", R"({"ok":true,"value":{"root":"/p","files":["a","b","c","d"]}})", 8, true,
         R"(["value","files"])", R"({"ok":true,"value":{"root":"/p","files":[]}})", {R"(["a","b"])", R"(["c","d"])"}},
        {"array_under_an_index", R"({"ok":true,"value":[0,[10,20,30,40,50],1]})", 7, true, R"(["value",1])",
         R"({"ok":true,"value":[0,[],1]})", {"[10,20]", "[30,40]", "[50]"}},
        {"key_with_escapes", R"({"ok":true,"value":{"fi\"les":[1,2,3,4],"n":1}})", 3, true, R"(["value","fi\"les"])",
         R"({"ok":true,"value":{"fi\"les":[],"n":1}})", {"[1]", "[2]", "[3]", "[4]"}},
        {"unicode_in_strings", R"({"ok":true,"value":["é","日本","😀","\u00e9\ud83d\ude00"]})", 1, true,
         R"(["value"])", R"({"ok":true,"value":[]})",
         {R"(["é"])", R"(["日本"])", R"(["😀"])", R"(["\u00e9\ud83d\ude00"])"}},
        {"strings_with_brackets_commas_quotes", R"({"ok":true,"value":["[a,b]","{\"x\":1}","\\","]"],"note":"}"})", 1,
         true, R"(["value"])", R"({"ok":true,"value":[],"note":"}"})",
         {R"(["[a,b]"])", R"(["{\"x\":1}"])", R"(["\\"])", R"(["]"])"}},
        {"whitespace_kept", "{ \"value\" : [ 1 , 2 ,\n 3 , 4 ] }", 8, true, R"(["value"])", R"({ "value" : [] })",
         {"[1 , 2 ,\n 3]", "[4]"}},
        {"elements_larger_than_a_piece", R"({"value":["aaaaaaaaaa",1,2,"bbbbbbbbbbbb",3]})", 6, true, R"(["value"])",
         R"({"value":[]})", {R"(["aaaaaaaaaa"])", "[1,2]", R"(["bbbbbbbbbbbb"])", "[3]"}},
        {"element_of_exactly_half_kept_whole", R"({"value":[[1,2,3,4],1,2,33]})", 1, true, R"(["value"])",
         R"({"value":[]})", {"[[1,2,3,4]]", "[1]", "[2]", "[33]"}},
        {"root_an_array", "[1,2,3,4]", 1, true, "[]", "[]", {"[1]", "[2]", "[3]", "[4]"}},
        {"repeated_key_off_the_way", R"({"a":1,"a":2,"value":[1,2,3,4,5,6]})", 4, true, R"(["value"])",
         R"({"a":1,"a":2,"value":[]})", {"[1,2]", "[3,4]", "[5,6]"}},
        {"empty_array_cut_into_nothing", R"({"value":[]})", 1, true, R"(["value"])", R"({"value":[]})", {}},
        {"sixteen_steps_deep", nested(16, "[1,2,3,4]"), 1, true, zeros_path(16), nested(16, "[]"),
         {"[1]", "[2]", "[3]", "[4]"}},
        {"array_of_two_pieces_exactly", R"({"value":[1,2,3,4]})", 4, true, R"(["value"])", R"({"value":[]})",
         {"[1,2]", "[3,4]"}},
        {"array_just_short_of_two_pieces", R"({"value":[1,2,3,4]})", 5, false, {}, {}, {}},
        {"empty_array", R"({"value":[]})", 16, false, {}, {}, {}},
        {"small_array", R"({"ok":true,"value":[1,2,3]})", 64, false, {}, {}, {}},
        {"largest_member_a_scalar", R"({"ok":true,"value":"a long string, longer than the rest"})", 1, false, {}, {}, {}},
        {"dominant_element_a_scalar", R"({"ok":true,"value":["a long string, longer than the rest",1]})", 1, false, {},
         {}, {}},
        {"duplicate_key", R"({"value":[1,2,3,4,5,6],"value":[7]})", 1, false, {}, {}, {}},
        {"duplicate_key_escaped", R"({"value":[1,2,3,4,5,6],"v\u0061lue":[7]})", 1, false, {}, {}, {}},
        {"seventeen_steps_deep", nested(17, "[1,2,3,4]"), 1, false, {}, {}, {}},
        {"hundred_thousand_nested", nested(100000, ""), 1, false, {}, {}, {}},
        {"hundred_thousand_open", std::string(100000, '['), 1, false, {}, {}, {}},
    };
    return all;
}

TEST(SplitReply, CasesGiveTheirPathSkeletonAndPieces) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto r = bridge::split_reply(c.input, c.piece_bytes);
        ASSERT_EQ(r.has_value(), c.splits);
        // For a refused case the matching has_value() above was the whole check.
        if (!r) continue;
        EXPECT_EQ(r->path_json, c.path);
        EXPECT_EQ(r->skeleton, c.skeleton);
        EXPECT_EQ(r->pieces, c.pieces);
        // Compared as parsed values, so whitespace dropped between pieces makes no difference.
        EXPECT_EQ(reassemble(*r), json::parse(c.input));
    }
}

// An element among enough others that the valid text would be cut.
std::string in_array(const std::string& element) {
    // The forty numbers add 110 bytes, far more than two pieces of one byte need. A refusal is
    // therefore due to `element` and not to a short array.
    std::string text = R"({"ok":true,"value":[)" + element;
    for (int i = 0; i < 40; ++i) text += "," + std::to_string(i);
    return text + "]}";
}

TEST(SplitReply, InvalidTextIsRefused) {
    // Shows that the wrapper is cut when its element is valid, which gives the refusals below
    // their meaning.
    ASSERT_TRUE(bridge::split_reply(in_array(R"("ok")"), 1).has_value());
    const std::string whole = in_array("1");
    // Starts with cut-off text, trailing text and broken structure, then goes through numbers,
    // literals, escapes and raw bytes. The surrogate cases are a high half alone, one followed by
    // something other than a low half, and a low half alone. The UTF-8 cases include an overlong
    // form (C0 AF), an encoded surrogate (ED A0 80), a value just past U+10FFFF (F4 90 80 80), an
    // unfinished sequence (E6 97) and a stray continuation byte (80).
    const std::vector<std::string> invalid = {
        "",
        "   ",
        whole.substr(0, whole.size() - 1),
        whole.substr(0, whole.size() - 2) + "}}",
        whole + "]",
        whole + " x",
        whole + "{}",
        whole.substr(0, whole.size() - 1) + ",}",
        whole.substr(0, whole.size() - 1) + R"(,"x":[1,}})",
        R"({"ok":true "value":[1,2]})",
        R"({"ok":true,"value" [1,2]})",
        R"({"ok":true,value:[1,2]})",
        R"({"ok":true,"value":["ab\)",
        R"({"ok":true,"value":["\u00)",
        "{\"ok\":true,\"value\":[\"\xE6\x97",
        in_array(R"("abc)"),
        in_array("01"),
        in_array("1."),
        in_array("-"),
        in_array("1e"),
        in_array("1e+"),
        in_array("tru"),
        in_array("nul"),
        in_array("1 2"),
        in_array(""),
        in_array("1,"),
        in_array(R"("\x")"),
        in_array(R"("\u12G4")"),
        in_array(R"("\ud800")"),
        in_array(R"("\ud800\u0041")"),
        in_array(R"("\ud800\ud800")"),
        in_array(R"("\udc00")"),
        in_array("\"a\x01\""),
        in_array(std::string("\"a") + '\0' + "\""),
        in_array("\"\xC0\xAF\""),
        in_array("\"\xED\xA0\x80\""),
        in_array("\"\xF5\x80\x80\x80\""),
        in_array("\"\xF4\x90\x80\x80\""),
        in_array("\"\xE6\x97\""),
        in_array("\"\x80\""),
        in_array("[1,}"),
        in_array("[1,]"),
        in_array("[1"),
        in_array(R"({"a" 1})"),
        in_array("{a:1}"),
        in_array(R"({"a":1,})"),
        in_array(R"([[1,2],[3,[4,}]]])"),
    };
    for (const std::string& text : invalid) {
        SCOPED_TRACE(text);
        // Confirms with the reference parser that the sample really is invalid before split_reply
        // is judged by it.
        ASSERT_FALSE(json::accept(text));
        EXPECT_FALSE(bridge::split_reply(text, 1).has_value());
    }
}

// Documents shaped like the core's replies: the array that carries most of
// the text a few steps under "value", among small siblings.
class Documents {
public:
    // A fixed seed repeats the same documents on each run with the same standard library, so a
    // failure can be reproduced.
    explicit Documents(unsigned seed) : rng_(seed) {}

    // A generated reply with the path that split_reply is expected to find and the size in bytes
    // of its longest element when dumped compactly.
    struct Document {
        json doc;
        std::string path;
        std::size_t largest_element = 0;
    };

    // Builds from the inside out: first the target array, then up to four objects or arrays around
    // it, and last the outer object with "value". Each layer adds one step, so a path has one to
    // five steps, well below the limit of sixteen.
    Document make(std::size_t piece_bytes) {
        json target = json::array();
        // Starts at 2 for the brackets and adds one per element for the comma. Filling up to six
        // pieces, 384 bytes for a goal of 64, lets the target outweigh the small siblings placed
        // around it.
        std::size_t text = 2;
        while (text < 6 * piece_bytes) {
            json e = element(piece_bytes);
            text += e.dump().size() + 1;
            target.push_back(std::move(e));
        }
        Document d;
        for (const json& e : target) d.largest_element = std::max(d.largest_element, e.dump().size());
        json inner = std::move(target);
        std::vector<std::string> steps;
        for (int n = pick(0, 4); n > 0; --n) {
            if (pick(0, 1)) {
                const std::string key = string();
                json object = json::object();
                for (int s = pick(0, 3); s > 0; --s) {
                    const std::string other = string();
                    if (other != key) object[other] = small();
                }
                object[key] = std::move(inner);
                inner = std::move(object);
                steps.push_back(json(key).dump());
            } else {
                json array = json::array();
                for (int s = pick(0, 3); s > 0; --s) array.push_back(small());
                // The upper bound is the size itself, so the target can land before, between or
                // after its siblings.
                const int index = pick(0, static_cast<int>(array.size()));
                array.insert(array.begin() + index, std::move(inner));
                inner = std::move(array);
                steps.push_back(std::to_string(index));
            }
        }
        steps.push_back(R"("value")");
        d.path = "[";
        // Steps were collected from the innermost outwards, so they are read backwards: "1"
        // followed by "\"value\"" becomes ["value",1].
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) d.path += (it == steps.rbegin() ? "" : ",") + *it;
        d.path += "]";
        // nlohmann reads a list of pairs that each begin with a string as an object.
        d.doc = {{"ok", true}, {"value", std::move(inner)}};
        return d;
    }

    // Both ends are included.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

private:
    // Text with what a scanner could mistake for structure, escapes and
    // characters beyond ASCII.
    std::string string(int max_parts = 8) {
        static const std::vector<std::string> parts = {
            "a", "src", "/", ".", "0", " ", "[", "]", "{", "}", ",", ":", "\"", "\\", "\n", "\t", "\x01",
            "\x7f", "é", "日本", "😀", "\u2028"};
        std::string s;
        for (int n = pick(0, max_parts); n > 0; --n) s += parts[static_cast<std::size_t>(pick(0, static_cast<int>(parts.size()) - 1))];
        return s;
    }

    json scalar(int max_parts = 8) {
        // Values 5 and 6 both reach the default, so strings come up twice as often as each other
        // kind.
        switch (pick(0, 6)) {
            case 0: return nullptr;
            case 1: return pick(0, 1) == 1;
            case 2: return pick(-1000000, 1000000);
            case 3: return std::uniform_int_distribution<std::uint64_t>()(rng_);
            case 4: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_) * std::pow(10.0, pick(-8, 8));
            default: return string(max_parts);
        }
    }

    // Two times out of three a scalar, otherwise an array of two.
    json small() { return pick(0, 2) ? scalar(2) : json::array({scalar(2), scalar(2)}); }

    // Five of the ten draws fall to the default, so about half the elements look like file
    // entries; the others bring in empty containers, nesting and oversized strings.
    json element(std::size_t piece_bytes) {
        switch (pick(0, 9)) {
            case 0: return scalar();
            case 1: return json::array();
            case 2: return json::object();
            case 3: return json::array({small(), json::array({small()}), json::object({{string(), small()}})});
            // Now and then one larger than a piece.
            case 4: return std::string(piece_bytes + static_cast<std::size_t>(pick(0, 100)), 'x') + string();
            default:
                return {{"path", string() + "/" + string()}, {"name", string()}, {"kind", pick(0, 1) ? "file" : "dir"},
                        {"size", pick(0, 1 << 20)}, {"ignored", pick(0, 1) == 1}};
        }
    }

    std::mt19937 rng_;
};

TEST(SplitReply, ReassemblyGivesTheParsedReply) {
    Documents gen(20261217);
    for (int i = 0; i < 300; ++i) {
        const std::size_t piece_bytes = static_cast<std::size_t>(gen.pick(64, 1024));
        const Documents::Document d = gen.make(piece_bytes);
        const bool compact = gen.pick(0, 1) == 1;
        // The indented form puts line breaks and spaces between tokens, which the splitter must
        // step over.
        const std::string input = compact ? d.doc.dump() : d.doc.dump(2);
        SCOPED_TRACE(input.substr(0, 400));
        const auto r = bridge::split_reply(input, piece_bytes);
        ASSERT_TRUE(r.has_value());
        // Can be compared as text because the keys in the input and in the expected path were both
        // written by dump() and so carry the same escapes.
        EXPECT_EQ(r->path_json, d.path);
        EXPECT_EQ(reassemble(*r), json::parse(input));
        // Compact text has one comma between elements, so a run stops
        // within an element of its goal.
        if (compact) {
            // With a goal of 64 and a longest element of 50 bytes, a piece may have up to 114.
            // Indented text is left out because its whitespace counts towards the piece but not
            // towards largest_element.
            for (const std::string& piece : r->pieces) EXPECT_LE(piece.size(), piece_bytes + d.largest_element);
        }
    }
}

// Any text accepted is valid JSON and reassembles; anything else is refused.
TEST(SplitReply, DamagedTextIsRefusedOrReassembled) {
    Documents gen(7);
    // Mostly characters that carry structure, so a replacement tends to break the text; 0xC3
    // without its second byte also breaks the UTF-8.
    const std::string damage = "[]{},:\"\\ a0-\xC3";
    int refused = 0;
    for (int i = 0; i < 600; ++i) {
        std::string input = gen.make(64).doc.dump();
        const std::size_t at = static_cast<std::size_t>(gen.pick(0, static_cast<int>(input.size()) - 1));
        switch (gen.pick(0, 2)) {
            // Cuts at any position, including 0, which leaves an empty text.
            case 0: input.resize(at); break;
            case 1: input.erase(at, 1); break;
            default: input[at] = damage[static_cast<std::size_t>(gen.pick(0, static_cast<int>(damage.size()) - 1))];
        }
        SCOPED_TRACE(input);
        const auto r = bridge::split_reply(input, 64);
        // Text that is still valid may be split or declined, since the damage can also leave a
        // document that is not worth cutting. Only a result that was returned has to reassemble.
        if (!json::accept(input)) {
            ++refused;
            EXPECT_FALSE(r.has_value());
        } else if (r) {
            EXPECT_EQ(reassemble(*r), json::parse(input));
        }
    }
    EXPECT_GT(refused, 100);  // the damage mostly breaks the text
}

}  // namespace
}  // namespace vantorel
