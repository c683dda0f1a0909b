// Attachment files under a private folder, strict Base64, and the staging store.
#include "agents/attachments.hpp"
#include "agents/messages.hpp"
#include "util/base64.hpp"
#include "fixtures/ipc_client.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace vantorel::agents::testing {
namespace {

namespace at = attachments;
namespace fs = std::filesystem;
using util::Json;

// Expects eight lowercase hexadecimal digits, a dot and the extension, hence 9 + ext.size(). With
// an empty extension the dot still stands, as in "0a1b2c3d.".
bool short_name(const std::string& file, const std::string& ext) {
    if (file.size() != 9 + ext.size() || file[8] != '.' || file.substr(9) != ext) return false;
    for (std::size_t i = 0; i < 8; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(file[i])) || std::isupper(static_cast<unsigned char>(file[i])))
            return false;
    return true;
}

TEST(Attachments, NamesKeepTheLastExtension) {
    vantorel::testing::TempDir d;
    const fs::path root = d / "va";
    struct Case {
        at::Kind kind;
        const char* name;
        const char* ext;
    };
    // What follows the last dot is kept, so "tar.gz" gives "gz" and ".env" gives "env"; a name
    // without a dot, such as "Makefile", serves whole as the extension.
    const std::vector<Case> cases = {{at::Kind::ClipboardImage, "png", "png"},
                                     {at::Kind::ClipboardImage, "tar.gz", "gz"},
                                     {at::Kind::ClipboardImage, "", ""},
                                     {at::Kind::DroppedFile, "report.final.pdf", "pdf"},
                                     {at::Kind::DroppedFile, "Makefile", "Makefile"},
                                     {at::Kind::DroppedFile, ".env", "env"}};
    for (const auto& c : cases) {
        auto path = at::save_attachment(root, "workstream-42", "aGVsbG8=", c.name, c.kind);
        ASSERT_TRUE(path) << c.name << ": " << path.error();
        const fs::path p(*path);
        // The folder takes the first eight characters of the id: "workstream-42" becomes
        // "workstre".
        EXPECT_EQ(p.parent_path(), root / "workstre");
        EXPECT_TRUE(short_name(p.filename().string(), c.ext)) << *path;
        EXPECT_EQ(d.read_file(p), "hello");
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        // The mask drops the file type bits; what remains must let the owner alone read and write.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    struct stat st;
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Same id, same bytes and same extension twice: the names must still differ, or the second
    // save would replace the first.
    auto a = at::save_attachment(root, "ab", "AA==", "png", at::Kind::ClipboardImage);
    auto b = at::save_attachment(root, "ab", "AA==", "png", at::Kind::ClipboardImage);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(fs::path(*a).parent_path(), root / "ab");  // a short id names the folder whole
}

TEST(Attachments, Base64IsStrict) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The refused texts cover missing or misplaced padding, a newline, a blank and the URL
    // alphabet's "-". "aGl=" has the right shape, but "l" is 37, binary 100101, and its last two
    // bits belong to no byte; in "aGk=" the "k" is 36 and those bits are zero.
    const std::vector<Case> cases = {{"", true},         {"aGk=", true},      {"aGk", false},  {"aGk=\n", false},
                                     {"aG k=", false},   {"aGl=", false},     {"a===", false}, {"=aGk", false},
                                     {"aGVsbG8h", true}, {"aGVsbG8-", false}};
    for (const auto& c : cases) {
        auto r = at::decode_base64_strict(c.text);
        EXPECT_EQ(static_cast<bool>(r), c.ok) << c.text;
        if (c.ok) {
            // Encoding the result again must give the very same text, so no two accepted texts
            // stand for the same bytes.
            EXPECT_EQ(util::base64_encode(*r), c.text);
        }
    }
    // Each byte value once, NUL included, so a decoder that treats its output as a C string would
    // fail here.
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(*at::decode_base64_strict(util::base64_encode(all)), all);
    vantorel::testing::TempDir d;
    auto bad = at::save_attachment(d / "va", "ws", "aGk", "png", at::Kind::ClipboardImage);
    EXPECT_EQ(bad.error(), "Invalid base64 data: Invalid padding");
}

TEST(Attachments, RefusedIdsAndNamesTouchNothingOutside) {
    vantorel::testing::TempDir d;
    const fs::path root = d / "va";
    // With root in place, an id that slipped through would have a real folder to work on.
    fs::create_directories(root);
    d.write_file("outside/keep.txt", "keep", 0600);
    // Joined to root, an empty id names root itself and ".." the folder above it, so a cleanup
    // that accepted either could delete far more than one workstream's files.
    for (const char* id : {"..", "../../..", "", "a/b", "x\ny", "../outside"}) {
        EXPECT_EQ(at::cleanup_attachments(root, id).error(), fmt::format(msg::kInvalidWorkstreamId, id)) << id;
        EXPECT_FALSE(at::save_attachment(root, id, "AA==", "png", at::Kind::ClipboardImage)) << id;
    }
    EXPECT_TRUE(fs::exists(d / "outside/keep.txt"));
    // The extension becomes part of a file name, so a slash, a newline or a blank in it is
    // refused, and the error repeats it as given.
    for (const char* ext : {"p/ng", "png\n", "p ng"})
        EXPECT_EQ(at::save_attachment(root, "ws", "AA==", ext, at::Kind::ClipboardImage).error(),
                  fmt::format(msg::kInvalidExtension, ext));
    // All "A" is valid Base64 whose length is a multiple of four, so size is the only ground for
    // refusal. It stands for (kMaxBytes / 3 + 2) * 3 bytes, which is 4 to 6 above the limit,
    // depending on the remainder of the division.
    const std::string big((at::kMaxBytes / 3 + 2) * 4, 'A');
    EXPECT_NE(at::save_attachment(root, "ws", big, "bin", at::Kind::DroppedFile).error().find("Attachment too large"),
              std::string::npos);
}

TEST(Attachments, RootThroughALinkIsRefused) {
    vantorel::testing::TempDir d;
    d.make_dir("elsewhere");
    d.make_symlink(d / "elsewhere", "va");
    auto r = at::save_attachment(d / "va", "ws", "AA==", "png", at::Kind::ClipboardImage);
    EXPECT_EQ(r.error(), fmt::format(msg::kAttachRootUnsafe, (d / "va").string()));
    // The refusal has to come before anything is created; a check made after the write would leave
    // a file or folder behind the link.
    EXPECT_TRUE(fs::is_empty(d / "elsewhere"));
    EXPECT_FALSE(at::cleanup_attachments(d / "va", "ws"));
}

TEST(Attachments, CleanupRemovesTheFolderAndNothingElse) {
    vantorel::testing::TempDir d;
    const fs::path root = d / "va";
    // Not even root exists yet: cleaning up what was never saved counts as success.
    EXPECT_TRUE(at::cleanup_attachments(root, "nothing-yet"));
    auto one = at::save_attachment(root, "ws-one", "AA==", "png", at::Kind::ClipboardImage);
    auto two = at::save_attachment(root, "ws-two", "AA==", "png", at::Kind::ClipboardImage);
    // Cleanup must remove this link itself and not follow it; the file in keep, checked at the
    // end, would otherwise be lost.
    d.make_symlink(d / "keep", "va/ws-one/link");
    d.write_file("keep/file", "x", 0600);
    ASSERT_TRUE(at::cleanup_attachments(root, "ws-one"));
    EXPECT_FALSE(fs::exists(root / "ws-one"));
    EXPECT_TRUE(fs::exists(*two));
    EXPECT_TRUE(fs::exists(d / "keep/file"));
}

TEST(Attachments, StagingStoreCommands) {
    vantorel::testing::IpcClient client;
    // The store goes into the app's state before the first command is invoked.
    ASSERT_TRUE(client.app().state().manage(std::make_shared<mcp::AttachmentStore>()));
    // Both accepted forms of an attachment: an object with named fields, whose unknown "x" is
    // dropped, and an array giving path, type and image flag by position.
    const Json list = Json::array({Json{{"path", "/a.png"}, {"mimeType", "image/png"}, {"isImage", true}, {"x", 1}},
                                   Json::array({"/b.txt", "text/plain", false})});
    // A workstream with nothing staged reads as an empty list, not as an error.
    EXPECT_EQ(client.invoke("mcp_get_attachments", Json{{"workstreamId", "w"}}).value, Json::array());
    ASSERT_TRUE(client.invoke("mcp_stage_attachments", Json{{"workstreamId", "w"}, {"attachments", list}}).ok);
    const auto expected = R"([{"path":"/a.png","mimeType":"image/png","isImage":true},{"path":"/b.txt","mimeType":"text/plain","isImage":false}])";
    // Comparing the dumped text fixes the order of the keys too, and shows that the array form
    // comes back as an object.
    EXPECT_EQ(client.invoke("mcp_get_attachments", Json{{"workstreamId", "w"}}).value.dump(), expected);
    // The same answer a second time: reading does not use up what was staged.
    EXPECT_EQ(client.invoke("mcp_get_attachments", Json{{"workstreamId", "w"}}).value.dump(), expected);
    // Staging replaces the former list instead of adding to it, so an empty list leaves nothing.
    ASSERT_TRUE(client.invoke("mcp_stage_attachments", Json{{"workstreamId", "w"}, {"attachments", Json::array()}}).ok);
    EXPECT_EQ(client.invoke("mcp_get_attachments", Json{{"workstreamId", "w"}}).value, Json::array());
    // Staged anew so that the clear below has something to remove.
    ASSERT_TRUE(client.invoke("mcp_stage_attachments", Json{{"workstreamId", "w"}, {"attachments", list}}).ok);
    ASSERT_TRUE(client.invoke("mcp_clear_attachments", Json{{"workstreamId", "w"}}).ok);
    EXPECT_EQ(client.invoke("mcp_get_attachments", Json{{"workstreamId", "w"}}).value, Json::array());
    // isImage has no default: leaving it out fails the call, and the error names the field.
    auto missing = client.invoke("mcp_stage_attachments",
                                 Json{{"workstreamId", "w"}, {"attachments", Json::array({Json{{"path", "/a"}, {"mimeType", "m"}}})}});
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find("isImage"), std::string::npos) << missing.error;
    // A number is neither of the two forms, and the error then names the expected type.
    auto wrong = client.invoke("mcp_stage_attachments", Json{{"workstreamId", "w"}, {"attachments", Json::array({5})}});
    EXPECT_NE(wrong.error.find("struct AttachmentPayload"), std::string::npos) << wrong.error;
}

}  // namespace
}  // namespace vantorel::agents::testing
