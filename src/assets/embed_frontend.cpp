// Build-time generator: turns the front end's build output folder into the
// C++ source of the embedded `FrontendAssets` table.
//
//   embed_frontend <dist-folder> <output.cpp> [function-name]
//
// The function (default embedded_frontend_assets) returns the table.
//
// Paths from "/", contents as one Brotli stream each, a perfect-hash index
// (fixed 64-bit key, one displacement pair per bucket of about five paths)
// and one "'sha256-<base64>'" source hash per script. Runs again only when
// the front end was rebuilt.
#include "assets/frontend_assets.hpp"

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using vantorel::assets::AssetDisplacement;
namespace asset_index = vantorel::assets::asset_index;

namespace {

struct Entry {
    std::string path;
    std::string compressed;
    std::optional<std::string> script_hash;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string compress(const std::string& data) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string script_hash(const std::string& data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

// One C++ string literal; printable ASCII as is, the rest as 3-digit octal
// escapes (which never swallow a following digit).
void write_literal(std::ostream& out, std::string_view bytes) {
    out << '"';
    size_t col = 0;
    for (unsigned char c : bytes) {
        if (col >= 120) {
            out << "\"\n    \"";
            col = 0;
        }
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out << static_cast<char>(c);
            col += 1;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out << buf;
            col += 4;
        }
    }
    out << '"';
}

constexpr uint64_t splitmix(uint64_t& state) {
    state += 0x9e3779b97f4a7c15ULL;
    return asset_index::mix(state);
}

struct Index {
    uint64_t key = 0;
    std::vector<AssetDisplacement> displacements;
    std::vector<uint32_t> slots;  // slot -> entry
};

// Buckets of about five keys, largest first; for each bucket the first
// (d1, d2) that puts all of its keys on free slots.
std::optional<Index> try_index(const std::vector<Entry>& entries, uint64_t key) {
    const auto n = static_cast<uint32_t>(entries.size());
    const uint32_t buckets_len = (n + 4) / 5;
    std::vector<asset_index::Hashes> hashes;
    std::vector<std::vector<uint32_t>> buckets(buckets_len);
    for (uint32_t i = 0; i < n; ++i) {
        hashes.push_back(asset_index::hash(key, entries[i].path));
        buckets[hashes.back().g % buckets_len].push_back(i);
    }
    std::vector<uint32_t> order(buckets_len);
    for (uint32_t b = 0; b < buckets_len; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

    Index index{key, std::vector<AssetDisplacement>(buckets_len, {0, 0}),
                std::vector<uint32_t>(n, UINT32_MAX)};
    std::vector<uint64_t> tried(n, 0);
    uint64_t generation = 0;
    for (uint32_t b : order) {
        bool placed = buckets[b].empty();
        for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
            for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
                ++generation;
                bool ok = true;
                for (uint32_t i : buckets[b]) {
                    uint32_t s = asset_index::slot(hashes[i], {d1, d2}, n);
                    if (index.slots[s] != UINT32_MAX || tried[s] == generation) {
                        ok = false;
                        break;
                    }
                    tried[s] = generation;
                }
                if (!ok) continue;
                for (uint32_t i : buckets[b]) index.slots[asset_index::slot(hashes[i], {d1, d2}, n)] = i;
                index.displacements[b] = {d1, d2};
                placed = true;
            }
        }
        if (!placed) return std::nullopt;
    }
    return index;
}

Index build_index(const std::vector<Entry>& entries) {
    uint64_t state = 0x76616e746f72656cULL;  // fixed: the same dist gives the same table
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (auto index = try_index(entries, splitmix(state))) return *index;
    }
    throw std::runtime_error("no perfect hash found");
}

std::string generate(const std::vector<Entry>& entries, const Index& index, const std::string& function) {
    std::ostringstream out;
    out << "// Generated by src/assets/embed_frontend.cpp from the front end's build output. Do not edit.\n"
           "#include \"assets/frontend_assets.hpp\"\n\n"
           "namespace vantorel::assets {\nnamespace {\n\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        out << "// " << entries[i].path << "\nconstexpr char kFile" << i << "[] =\n    ";
        write_literal(out, entries[i].compressed);
        out << ";\n\n";
    }
    out << "constexpr AssetFile kFiles[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i) {
        out << "    {";
        write_literal(out, entries[i].path);
        out << ", {kFile" << i << ", " << entries[i].compressed.size() << "}},\n";
    }
    out << "};\n\nconstexpr AssetDisplacement kDisplacements[] = {\n";
    for (auto d : index.displacements) out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
    out << "};\n\nconstexpr std::uint32_t kSlots[] = {\n";
    for (auto s : index.slots) out << "    " << s << "u,\n";
    out << "};\n\n";
    bool any_script = false;
    for (const auto& e : entries) {
        if (!e.script_hash) continue;
        if (!any_script) out << "constexpr std::string_view kScriptHashes[] = {\n";
        any_script = true;
        out << "    \"" << *e.script_hash << "\",\n";
    }
    if (any_script) out << "};\n\n";
    out << "constexpr std::uint64_t kKey = 0x" << std::hex << index.key << std::dec << "ULL;\n\n"
        << "}  // namespace\n\n"
        << "FrontendAssets " << function << "() {\n"
        << "    return FrontendAssets(kKey, kDisplacements, kSlots, kFiles, "
        << (any_script ? "kScriptHashes" : "std::span<const std::string_view>{}") << ");\n"
        << "}\n\n}  // namespace vantorel::assets\n";
    return out.str();
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: embed_frontend <dist-folder> <output.cpp> [function-name]\n";
        return 2;
    }
    try {
        if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
        const fs::path dist = argv[1];
        std::vector<Entry> entries;
        for (const auto& item : fs::recursive_directory_iterator(dist)) {
            if (!item.is_regular_file()) continue;
            const std::string path = "/" + fs::relative(item.path(), dist).generic_string();
            const std::string data = read_file(item.path());
            Entry e{path, compress(data), std::nullopt};
            if (ends_with(path, ".js")) e.script_hash = script_hash(data);
            entries.push_back(std::move(e));
        }
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return a.path < b.path; });
        if (std::none_of(entries.begin(), entries.end(),
                         [](const Entry& e) { return e.path == "/index.html"; })) {
            throw std::runtime_error("no /index.html in " + dist.string());
        }
        const std::string source = generate(entries, build_index(entries),
                                            argc == 4 ? argv[3] : "embedded_frontend_assets");

        const fs::path output = argv[2];
        fs::create_directories(output.parent_path());
        const fs::path tmp = output.string() + ".tmp";
        {
            std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
            o << source;
            if (!o.flush()) throw std::runtime_error("cannot write " + tmp.string());
        }
        fs::rename(tmp, output);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "embed_frontend: " << e.what() << "\n";
        return 1;
    }
}
