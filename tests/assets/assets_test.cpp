/*
 * Compares the generated asset tables with the build directories they were made from, and checks
 * how requests are resolved to entries. Most table tests run over both the embedded front end and
 * the small fixture through tables(), reading the expected paths and bytes from disk with
 * files_on_disk(). Script hashes are recomputed by the openssl and base64 programs, so the
 * expected values do not come from the code under test. The request cases use the fixture, whose
 * file names are known, and the Brotli cases compress their own data first.
 */
#include "assets/frontend_assets.hpp"
#include "sys/process.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace vantorel::assets {
// The hand-made build output of tests/assets/fixture-dist, embedded by the
// same generator as the real front end.
FrontendAssets fixture_frontend_assets();

namespace {

namespace fs = std::filesystem;

// Opened as binary so that the bytes come through unchanged. An empty file and one that cannot be
// opened both give an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every regular file under `dist`, keyed by its table path.
std::map<std::string, std::string> files_on_disk(const fs::path& dist) {
    std::map<std::string, std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (item.is_regular_file()) {
            // The key is the path below `dist` with forward slashes and a leading one:
            // dist/assets/mod.mjs becomes "/assets/mod.mjs".
            out["/" + fs::relative(item.path(), dist).generic_string()] = read_file(item.path());
        }
    }
    return out;
}

// A bare ".js" does not count, and neither does "/assets/mod.mjs", whose last three characters are
// "mjs".
bool is_script(std::string_view path) { return path.size() > 3 && path.substr(path.size() - 3) == ".js"; }

std::string flip_case(std::string s) {
    for (auto& c : s) {
        // The <cctype> functions need a value in the range of unsigned char; a negative char would
        // be undefined behaviour.
        const auto u = static_cast<unsigned char>(c);
        if (std::islower(u)) c = static_cast<char>(std::toupper(u));
        else if (std::isupper(u)) c = static_cast<char>(std::tolower(u));
    }
    return s;
}

// What `openssl dgst -sha256 -binary FILE | base64` prints, as a CSP source.
std::string openssl_script_hash(const fs::path& file) {
    sys::SpawnOptions dgst;
    dgst.program = "openssl";
    dgst.args = {"dgst", "-sha256", "-binary", file.string()};
    auto digest = sys::run(dgst);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void. The early return below keeps a failed start from being dereferenced.
    EXPECT_TRUE(digest && digest->status.success()) << file;
    if (!digest) return {};
    sys::SpawnOptions base64;
    base64.program = "base64";
    // base64 is given no file name, so it reads the raw digest from standard input, which carries
    // feed.input.
    base64.in = sys::Stdio::Pipe;
    sys::RunLimits feed;
    feed.input = digest->out;
    auto b64 = sys::run(base64, feed);
    EXPECT_TRUE(b64 && b64->status.success());
    if (!b64) return {};
    std::string text = b64->out;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return "'sha256-" + text + "'";
}

// One table under test together with the directory its entries must match; `name` labels failures
// through SCOPED_TRACE.
struct Table {
    const char* name;
    FrontendAssets assets;
    fs::path dist;
};

std::vector<Table> tables() {
    return {{"embedded", embedded_frontend_assets(), VANTOREL_FRONTEND_DIST},
            {"fixture", fixture_frontend_assets(), VANTOREL_FIXTURE_DIST}};
}

TEST(FrontendAssets, HoldsExactlyTheBuildOutputAndEveryPathIsFound) {
    for (const auto& t : tables()) {
        SCOPED_TRACE(t.name);
        const auto disk = files_on_disk(t.dist);
        std::set<std::string> paths;
        for (const auto& f : t.assets.files()) {
            paths.emplace(f.path);
            // Compares addresses: get() must return the very entry that files() lists, not an
            // equal copy.
            EXPECT_EQ(t.assets.get(f.path), &f) << f.path;
        }
        std::set<std::string> expected;
        for (const auto& [p, _] : disk) expected.insert(p);
        EXPECT_EQ(paths, expected);
        // The set drops duplicates, so equal sizes show that no path is listed twice.
        EXPECT_EQ(paths.size(), t.assets.files().size());
        ASSERT_NE(t.assets.get("/index.html"), nullptr);
    }
}

TEST(FrontendAssets, LookUpIsExactAndCaseSensitive) {
    for (const auto& t : tables()) {
        SCOPED_TRACE(t.name);
        for (const auto& f : t.assets.files()) {
            const std::string p(f.path);
            // A path without letters flips to itself and would rightly be found, so it is left
            // out.
            if (flip_case(p) != p) {
                EXPECT_EQ(t.assets.get(flip_case(p)), nullptr) << p;
            }
            EXPECT_EQ(t.assets.get(p + "/"), nullptr) << p;
            EXPECT_EQ(t.assets.get(p.substr(1)), nullptr) << p;  // no leading "/"
            // Gives paths such as "/./index.html": the look-up does not resolve dot segments.
            EXPECT_EQ(t.assets.get("/." + p), nullptr) << p;
        }
        EXPECT_EQ(t.assets.get(""), nullptr);
        EXPECT_EQ(t.assets.get("/"), nullptr);
        EXPECT_EQ(t.assets.get("/INDEX.HTML"), nullptr);
        // "/index.html" has 11 characters, so a length of 12 takes in the NUL. The look-up must
        // compare the whole view and not stop at a terminator.
        EXPECT_EQ(t.assets.get(std::string_view("/index.html\0", 12)), nullptr);
    }
}

TEST(FrontendAssets, EveryEntryDecompressesToTheFileOnDisk) {
    for (const auto& t : tables()) {
        SCOPED_TRACE(t.name);
        const auto disk = files_on_disk(t.dist);
        for (const auto& f : t.assets.files()) {
            auto body = brotli_decode(f.compressed);
            ASSERT_TRUE(body.has_value()) << f.path;
            EXPECT_EQ(*body, disk.at(std::string(f.path))) << f.path;
        }
    }
}

TEST(FrontendAssets, OneScriptHashPerJsFileMatchingOpenssl) {
    for (const auto& t : tables()) {
        SCOPED_TRACE(t.name);
        std::vector<std::string> expected;
        for (const auto& f : t.assets.files()) {
            // The leading "/" is dropped because appending an absolute path to an fs::path would
            // replace t.dist instead of extending it.
            if (is_script(f.path)) expected.push_back(openssl_script_hash(t.dist / std::string(f.path).substr(1)));
        }
        // Without a single script the comparison below would pass with two empty lists.
        ASSERT_FALSE(expected.empty());
        std::vector<std::string> hashes(t.assets.script_hashes().begin(), t.assets.script_hashes().end());
        // Compared as vectors, so the hashes must also come in the order in which files() lists
        // the scripts.
        EXPECT_EQ(hashes, expected);
        // A SHA-256 digest is 32 bytes, which is 44 characters of base64; with the 8 of "'sha256-"
        // and the closing quote that makes 53.
        for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
        EXPECT_TRUE(t.assets.csp_hashes("/index.html").empty());
    }
}

TEST(FrontendAssets, IndexUsesFiveKeysPerDisplacementPair) {
    const auto assets = fixture_frontend_assets();
    // Rounds up: 10 files need 14 / 5 = 2 pairs, 11 files need 15 / 5 = 3.
    EXPECT_EQ(assets.displacements().size(), (assets.files().size() + 4) / 5);
    EXPECT_NE(assets.key(), 0u);
    // A fresh generation of the same output gives the same table.
    EXPECT_TRUE(assets == fixture_frontend_assets());
}

struct ServeCase {
    const char* request;
    const char* served_path;
    const char* mime;
};

TEST(ServeAsset, FallbackOrderQueryFragmentAndContentTypes) {
    const auto assets = fixture_frontend_assets();
    // A path without an entry of its own may match with ".html" or "/index.html" added, and
    // otherwise gets the entry page. The query and fragment are cut before percent-decoding:
    // "/about?tab=2" is served as "/about.html", but "/notes.txt%3Fx" keeps its "?" in the path,
    // matches no file and falls back. Malformed escapes end at the entry page too instead of
    // failing.
    const ServeCase cases[] = {
        {"/", "/index.html", "text/html"},
        {"", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index.html?x=1#top", "/index.html", "text/html"},
        {"/?x=/about.html", "/index.html", "text/html"},
        {"/#/projects/42", "/index.html", "text/html"},
        {"/about", "/about.html", "text/html"},
        {"/about?tab=2", "/about.html", "text/html"},
        {"/docs", "/docs/index.html", "text/html"},
        {"/docs/", "/docs/index.html", "text/html"},
        {"/docs#intro", "/docs/index.html", "text/html"},
        {"/projects/42/settings", "/index.html", "text/html"},  // a route of the page
        {"/Index.html", "/index.html", "text/html"},             // case miss: entry page
        {"/about.HTML", "/index.html", "text/html"},
        {"/assets/app-1a2b.js", "/assets/app-1a2b.js", "text/javascript"},
        {"/assets/app-1a2b.js?v=3", "/assets/app-1a2b.js", "text/javascript"},
        {"/assets/mod.mjs", "/assets/mod.mjs", "text/javascript"},
        {"/assets/style.css", "/assets/style.css", "text/css"},
        {"/icon.svg", "/icon.svg", "image/svg+xml"},
        {"/logo.png", "/logo.png", "image/png"},
        {"/favicon.ico", "/favicon.ico", "image/x-icon"},
        {"/data.json", "/data.json", "application/json"},
        {"/assets/font.woff2", "/assets/font.woff2", "font/woff2"},
        {"/assets/mod.wasm", "/assets/mod.wasm", "application/wasm"},
        {"/notes.txt", "/notes.txt", "text/plain"},
        {"/blob.bin", "/blob.bin", "application/octet-stream"},
        {"/Mixed%20Case/Name.txt", "/Mixed Case/Name.txt", "text/plain"},
        {"/%61bout", "/about.html", "text/html"},
        {"/notes%2Etxt", "/notes.txt", "text/plain"},
        {"/notes.txt%3Fx", "/index.html", "text/html"},  // an encoded "?" is part of the path
        {"/bad%zzescape", "/index.html", "text/html"},
        {"/trailing%", "/index.html", "text/html"},
        {"notes.txt", "/notes.txt", "text/plain"},
    };
    const auto disk = files_on_disk(VANTOREL_FIXTURE_DIST);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = serve_asset(assets, c.request);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->path, c.served_path);
        EXPECT_EQ(served->mime_type, c.mime);
        EXPECT_EQ(served->body, disk.at(c.served_path));
    }
}

TEST(ServeAsset, EmbeddedFrontEndServesItsEntryPageForRoutes) {
    const auto assets = embedded_frontend_assets();
    for (const char* request : {"/", "/projects", "/workstreams/abc?x=1"}) {
        auto served = serve_asset(assets, request);
        ASSERT_TRUE(served.has_value()) << request;
        EXPECT_EQ(served->path, "/index.html");
        EXPECT_NE(served->body.find("<div id=\"root\">"), std::string::npos);
    }
    // An empty table has no entry page to fall back on, so this is the case where nothing is
    // served.
    EXPECT_FALSE(serve_asset(FrontendAssets{}, "/").has_value());
}

std::string compress(std::string_view data) {
    // `size` works both ways: it passes the capacity in and receives the real length, to which the
    // buffer is cut afterwards.
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                      reinterpret_cast<const uint8_t*>(data.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

TEST(BrotliDecode, RoundTripsAndRejectsDamagedStreams) {
    std::string big;
    for (int i = 0; big.size() < 300 * 1024; ++i) big += "line " + std::to_string(i * 7919 % 1000) + "\n";
    for (const std::string& data : {std::string(), std::string("x"), std::string("\0\1\2", 3), big}) {
        const auto packed = compress(data);
        EXPECT_EQ(brotli_decode(packed), data);
        // A one-byte stream would be cut down to no input at all, so only longer ones are
        // shortened.
        if (packed.size() > 1) {
            EXPECT_EQ(brotli_decode(packed.substr(0, packed.size() - 1)), std::nullopt);
        }
        // The stream before the added bytes is complete, so the decoder has to notice that input
        // is left over.
        EXPECT_EQ(brotli_decode(packed + "junk"), std::nullopt);
    }
    EXPECT_EQ(brotli_decode("not brotli at all"), std::nullopt);
}

}  // namespace
}  // namespace vantorel
