// Login detection over fake home folders: each tool's file, the strict
// reading rules, the token payload, the opencode search, the AWS profiles.
#include "fixtures/log_capture.hpp"
#include "fixtures/temp_dir.hpp"
#include "providers/detection.hpp"
#include "util/base64.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantorel::testing {
namespace {

using namespace providers;
using util::Json;

// Feeds prepared text to the login detectors and compares the answers, mostly as one dumped JSON
// string, so member order and null members count as well. The file tables write each text to the
// path a tool uses under a temporary home and run that tool's detector through env(). The token,
// opencode and AWS parsers are also called directly on text, without a file. The last tests join
// the parts: all logins in one answer, and a single folder tried for one tool after another.
std::string jwt(std::string_view payload) {
    // Only the middle part varies. The third part is a fixed word, so an email in the result comes
    // from the payload alone.
    return "eyJhbGciOiJub25lIn0." + util::base64url_encode(payload) + ".sig";
}

// The text is a std::string because some cases splice in a token built at run time. The label is
// printed with a failed check, as the loop itself does not show which case was running.
struct FileCase {
    const char* label;
    std::string text;
    const char* expected;  // the answer record as JSON
};

// GoogleTest builds a new fixture object for each test, so each starts with its own home folder.
// Within one test the files stay from case to case.
class DetectionTest : public ::testing::Test {
protected:
    // The second member, the XDG data folder, stays unset here. Tests that need it build their own
    // HomeEnv.
    HomeEnv env() const { return HomeEnv{home.path(), std::nullopt}; }
    TempDir home;
};

TEST_F(DetectionTest, ClaudeFileTable) {
    // Two things count as a login: an oauthAccount object, even an empty one, or a non-empty list
    // of approved keys. A wrong type in a member that is read refuses the whole file: with
    // emailAddress 5 the answer is not detected, rather than detected without an email. Repeated
    // keys follow the same line: a second oauthAccount or emailAddress refuses the file, while a
    // repeated "z", which is not read, leaves the login standing.
    const FileCase cases[] = {
        {"signed in", R"({"oauthAccount":{"emailAddress":"a@b.c","organizationName":"Org"}})",
         R"({"detected":true,"email":"a@b.c","org_name":"Org"})"},
        {"empty account", R"({"oauthAccount":{}})", R"({"detected":true,"email":null,"org_name":null})"},
        // What claude 2.1.349 kept after it was told to use ANTHROPIC_API_KEY.
        {"used with an API key", R"({"numStartups":1,"customApiKeyResponses":{"approved":["qrstuvwxyz0123456789"],"rejected":[]}})",
         R"({"detected":true,"email":null,"org_name":null})"},
        {"API key only refused", R"({"customApiKeyResponses":{"approved":[],"rejected":["qrstuvwxyz0123456789"]}})",
         R"({"detected":false,"email":null,"org_name":null})"},
        {"approved not a list", R"({"customApiKeyResponses":{"approved":"k"}})",
         R"({"detected":false,"email":null,"org_name":null})"},
        {"account null", R"({"oauthAccount":null,"x":1})", R"({"detected":false,"email":null,"org_name":null})"},
        {"account absent", R"({"userID":"u"})", R"({"detected":false,"email":null,"org_name":null})"},
        {"email a number", R"({"oauthAccount":{"emailAddress":5}})",
         R"({"detected":false,"email":null,"org_name":null})"},
        {"account a string", R"({"oauthAccount":"x"})", R"({"detected":false,"email":null,"org_name":null})"},
        {"listed key repeated", R"({"oauthAccount":{},"oauthAccount":{}})",
         R"({"detected":false,"email":null,"org_name":null})"},
        {"nested key repeated", R"({"oauthAccount":{"emailAddress":"a","emailAddress":"b"}})",
         R"({"detected":false,"email":null,"org_name":null})"},
        {"unlisted key repeated", R"({"oauthAccount":{"emailAddress":"a","z":1,"z":2}})",
         R"({"detected":true,"email":"a","org_name":null})"},
        {"byte-order mark", "\xEF\xBB\xBF{\"oauthAccount\":{}}", R"({"detected":false,"email":null,"org_name":null})"},
        {"not UTF-8", "{\"oauthAccount\":{},\"n\":\"\xFF\"}", R"({"detected":false,"email":null,"org_name":null})"},
        {"text after the value", R"({"oauthAccount":{}} {})", R"({"detected":false,"email":null,"org_name":null})"},
        {"strings kept as written", R"({"oauthAccount":{"emailAddress":"  A@B "}})",
         R"({"detected":true,"email":"  A@B ","org_name":null})"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the same path, so no text from the case before is left to be read.
        home.write_file(".claude.json", c.text);
        EXPECT_EQ(detect_claude_login(env()).to_json().dump(), c.expected) << c.label;
    }
}

TEST_F(DetectionTest, CodexFileTableWithTokenPayloads) {
    // The equals signs are appended after the encoded payload, and the matching case expects a
    // login with a null email. Padding therefore costs the email but not the detection.
    const std::string padded = "x." + util::base64url_encode(R"({"email":"p@q.r"})") + "==.s";
    // Faults are weighed by where they sit. When the token is a string whose content cannot be
    // used, through a wrong number of parts, an array payload or an email claim that is a number,
    // the login still counts and only the email is null. When a member of the file itself has the
    // wrong type, such as id_token 1 or tokens [], nothing is detected. A key of blanks is no
    // login, and a key that is a number refuses the file even though a tokens object stands beside
    // it.
    const FileCase cases[] = {
        {"token with email", R"({"tokens":{"id_token":")" + jwt(R"({"email":"e@x.io"})") + R"(","account_id":"acc"}})",
         R"({"detected":true,"email":"e@x.io","account_id":"acc"})"},
        {"only account id", R"({"tokens":{"account_id":"acc"}})", R"({"detected":true,"email":null,"account_id":"acc"})"},
        {"padded payload", R"({"tokens":{"id_token":")" + padded + R"("}})",
         R"({"detected":true,"email":null,"account_id":null})"},
        {"two parts", R"({"tokens":{"id_token":"a.)" + util::base64url_encode(R"({"email":"e"})") + R"("}})",
         R"({"detected":true,"email":null,"account_id":null})"},
        {"four parts", R"({"tokens":{"id_token":")" + jwt(R"({"email":"e"})") + R"(.more"}})",
         R"({"detected":true,"email":null,"account_id":null})"},
        {"array payload", R"({"tokens":{"id_token":")" + jwt(R"(["e@x"])") + R"("}})",
         R"({"detected":true,"email":null,"account_id":null})"},
        {"nested claim", R"({"tokens":{"id_token":")" + jwt(R"({"profile":{"email":"e@x"}})") + R"("}})",
         R"({"detected":true,"email":null,"account_id":null})"},
        {"email claim a number", R"({"tokens":{"id_token":")" + jwt(R"({"email":3})") + R"("}})",
         R"({"detected":true,"email":null,"account_id":null})"},
        {"tokens null", R"({"tokens":null})", R"({"detected":false,"email":null,"account_id":null})"},
        // What `codex login --with-api-key` (0.177.3) wrote.
        {"API key login", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-test-123"})",
         R"({"detected":true,"email":null,"account_id":null})"},
        {"API key blank", R"({"auth_mode":"apikey","OPENAI_API_KEY":" ","tokens":null})",
         R"({"detected":false,"email":null,"account_id":null})"},
        {"API key a number", R"({"OPENAI_API_KEY":7,"tokens":{}})", R"({"detected":false,"email":null,"account_id":null})"},
        {"id_token a number", R"({"tokens":{"id_token":1}})", R"({"detected":false,"email":null,"account_id":null})"},
        {"tokens an array", R"({"tokens":[]})", R"({"detected":false,"email":null,"account_id":null})"},
    };
    for (const auto& c : cases) {
        home.write_file(".codex/auth.json", c.text);
        // The detector takes the file through the home folder, so this also fixes the path
        // .codex/auth.json. The config folder test further down expects auth.json without that
        // subfolder.
        EXPECT_EQ(detect_codex_login(env()).to_json().dump(), c.expected) << c.label;
    }
}

// These call the extractor directly, so a refusal shows as an empty optional. Through the Codex
// file the same refusal could only be seen as a null email.
TEST(Jwt, PayloadRules) {
    EXPECT_EQ(extract_email_from_jwt(jwt(R"({"email":"a@b"})")), "a@b");
    // Standard-alphabet characters and non-zero spare bits are refused.
    EXPECT_FALSE(extract_email_from_jwt("a.eyJlbWFpbCI6ImFAYiJ9+/.c"));
    // Two characters carry 12 bits and one byte takes 8 of them, so four are spare. R has the
    // value 17, or 010001, which leaves 0001 in the spare bits, and the decoder must refuse that.
    EXPECT_FALSE(extract_email_from_jwt("a.QR.c"));
    // This has three parts, so the count is right and the empty payload has to be refused on its
    // own.
    EXPECT_FALSE(extract_email_from_jwt("a..c"));
    EXPECT_FALSE(extract_email_from_jwt(""));
    // The rule on repeated keys holds inside the token too: neither the first nor the last email
    // is picked.
    EXPECT_FALSE(extract_email_from_jwt(jwt(R"({"email":"a","email":"b"})")));
}

TEST_F(DetectionTest, CursorFileTable) {
    // The authInfo block decides the email as soon as it holds an email or an authId. With
    // {"authId":"i"} and a top-level "top@x" the answer is detected with a null email, not
    // "top@x". Only an empty block lets the top-level email through. A wrong type in accessToken
    // or authInfo refuses the file even when a usable email stands next to it.
    const FileCase cases[] = {
        {"sign-in block with email", R"({"authInfo":{"email":"in@x","authId":"i"},"email":"top@x"})",
         R"({"detected":true,"email":"in@x"})"},
        {"block with only id ignores top email", R"({"authInfo":{"authId":"i"},"email":"top@x"})",
         R"({"detected":true,"email":null})"},
        {"only access token", R"({"accessToken":"t"})", R"({"detected":true,"email":null})"},
        {"empty block falls back to top email", R"({"authInfo":{},"email":"top@x"})",
         R"({"detected":true,"email":"top@x"})"},
        {"unrelated keys", R"({"theme":"dark"})", R"({"detected":false,"email":null})"},
        {"access token a number", R"({"accessToken":1,"email":"e"})", R"({"detected":false,"email":null})"},
        {"block a string", R"({"authInfo":"x","email":"e"})", R"({"detected":false,"email":null})"},
        {"root an array", R"([{"email":"e"}])", R"({"detected":false,"email":null})"},
    };
    for (const auto& c : cases) {
        home.write_file(".cursor/cli-config.json", c.text);
        EXPECT_EQ(detect_cursor_login(env()).to_json().dump(), c.expected) << c.label;
    }
}

TEST(Opencode, OneFileRuleTable) {
    struct Case {
        const char* label;
        const char* text;
        const char* expected;  // null: no login from this file
    };
    // A login at the root needs an email, which may be empty, or a token that is not blank.
    // Entries by provider name come next: opencode is taken before openai although the file lists
    // openai first, and other names follow in byte order, so alpha comes before zeta. Wrong types
    // are milder here than in the other tools' files. They count as absent, so
    // {"token":5,"key":"k"} is still a login through its key.
    const Case cases[] = {
        {"root email empty", R"({"email":""})", R"({"detected":true,"email":"","provider":null})"},
        {"root token with provider", R"({"token":"t","provider":"p"})", R"({"detected":true,"email":null,"provider":"p"})"},
        {"blank root token", R"({"token":"   "})", nullptr},
        {"named order wins over file order", R"({"openai":{"key":"k"},"opencode":{"token":"t","email":"o@x"}})",
         R"({"detected":true,"email":"o@x","provider":"opencode"})"},
        {"any entry in byte order", R"({"zeta":{"key":"k"},"alpha":{"access":"a"}})",
         R"({"detected":true,"email":null,"provider":"alpha"})"},
        {"non-string token tries the next key", R"({"openai":{"token":5,"key":"k"}})",
         R"({"detected":true,"email":null,"provider":"openai"})"},
        {"entry email not a string", R"({"x":{"api_key":"k","email":1}})",
         R"({"detected":true,"email":null,"provider":"x"})"},
        {"blank entry keys only", R"({"x":{"token":" ","key":""}})", nullptr},
        {"root email a number is absent", R"({"email":1})", nullptr},
        {"not an object", R"(["x"])", nullptr},
    };
    for (const auto& c : cases) {
        // The text is parsed without a file. An empty optional means this file holds no login,
        // which is what lets the search go on to the next candidate.
        auto d = read_opencode_auth(c.text);
        if (c.expected == nullptr) {
            EXPECT_FALSE(d) << c.label;
        } else {
            // The fatal form is needed because the next line dereferences the optional. It also
            // ends the whole test, so later cases do not run after such a failure.
            ASSERT_TRUE(d) << c.label;
            EXPECT_EQ(d->to_json().dump(), c.expected) << c.label;
        }
    }
}

TEST_F(DetectionTest, OpencodeCandidatesDropTheRepeatedNeighbour) {
    // All three suffixes spell the folder that the home already leads to. Without the merging of
    // equal neighbours the list would have three entries and the same auth.json would be read
    // twice.
    for (const std::string suffix : {"", "/", "//./"}) {
        HomeEnv e{home.path(), home.str() + "/.local/share" + suffix};
        auto list = opencode_candidates(e);
        // The size is asserted fatally because the next line indexes the list.
        ASSERT_EQ(list.size(), 2u) << suffix;
        // The path may still carry the odd spelling of the suffix, so it is normalised before the
        // comparison.
        EXPECT_EQ(list[1].lexically_normal(), home.path() / ".local/share/ai.opencode.desktop/auth.json");
    }
    // A relative XDG_DATA_HOME is tried first but is not the data folder.
    auto rel = opencode_candidates(HomeEnv{home.path(), "rel"});
    // Three entries remain because "rel" and the home's own data folder differ. The desktop file
    // stays last and is taken from the home folder, not from "rel".
    ASSERT_EQ(rel.size(), 3u);
    EXPECT_EQ(rel[0], std::filesystem::path("rel/opencode/auth.json"));
    EXPECT_EQ(rel[2], home.path() / ".local/share/ai.opencode.desktop/auth.json");
    // A blank XDG_DATA_HOME counts as unset, and without a home there is then nowhere to look.
    EXPECT_EQ(opencode_candidates(HomeEnv{std::nullopt, "  "}).size(), 0u);
}

TEST_F(DetectionTest, OpencodeSearchGoesOnPastAFileWithoutLogin) {
    // A second folder keeps the two candidate paths distinct, so both files are really tried.
    TempDir xdg;
    // This file exists and parses, but its token is blank. The search must not stop at the first
    // file it finds, only at the first login.
    xdg.write_file("opencode/auth.json", R"({"token":" "})");
    home.write_file(".local/share/opencode/auth.json", R"({"anthropic":{"access":"a","email":"h@x"}})");
    HomeEnv e{home.path(), xdg.str()};
    EXPECT_EQ(detect_opencode_login(e).to_json().dump(), R"({"detected":true,"email":"h@x","provider":"anthropic"})");
    // Now the second file is refused for its byte-order mark while the first is still blank, so
    // the search ends with the plain "not detected" answer.
    home.write_file(".local/share/opencode/auth.json", "\xEF\xBB\xBF{}");
    EXPECT_EQ(detect_opencode_login(e).to_json().dump(), R"({"detected":false,"email":null,"provider":null})");
}

TEST(AwsConfig, ProfileTable) {
    struct Case {
        const char* label;
        const char* text;
        const char* expected;
    };
    // A profile starts only at an exact [default] or at "[profile " with its one space. That
    // single space is cut off, so "[profile  lead]" is named " lead", and "[profile]" without it
    // starts nothing. Any other section closes the open profile: region r2 under sso-session must
    // not replace r1 of profile a. An empty region stays "" while a missing one is null. A comment
    // after a header is dropped, but after a value it belongs to the value. Profiles with the same
    // name are both listed.
    const Case cases[] = {
        {"default, dev, prod", "[default]\nregion = eu-west-1\n[profile dev]\nx=1\n[profile prod]\nregion=us-east-2\n",
         R"([{"name":"default","region":"eu-west-1"},{"name":"dev","region":null},{"name":"prod","region":"us-east-2"}])"},
        {"two spaces keep a leading space", "[profile  lead]\n[profile ]\n",
         R"([{"name":" lead","region":null},{"name":"","region":null}])"},
        {"spaced default starts nothing", "[ default ]\nregion = x\n", "[]"},
        {"sso section between", "[profile a]\nregion = r1\n[sso-session s]\nregion = r2\n[profile b]\n",
         R"([{"name":"a","region":"r1"},{"name":"b","region":null}])"},
        {"empty region", "[default]\nregion =\n", R"([{"name":"default","region":""}])"},
        {"region before any header", "region = r\n[default]\n", R"([{"name":"default","region":null}])"},
        {"carriage returns", "[default]\r\nregion = r\r\n", R"([{"name":"default","region":"r"}])"},
        {"later region replaces", "[default]\nregion = a\n region= b \n", R"([{"name":"default","region":"b"}])"},
        {"comment after value stays", "[default]\nregion = a # c\n", R"([{"name":"default","region":"a # c"}])"},
        {"comment after header", "[profile dev] # note\nregion = r\n[default] ; x\n",
         R"([{"name":"dev","region":"r"},{"name":"default","region":null}])"},
        {"profile twice", "[profile a]\n[profile a]\n", R"([{"name":"a","region":null},{"name":"a","region":null}])"},
        {"profile without name", "[profile]\nregion = r\n", "[]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(aws_profiles_json(parse_aws_config(c.text))["profiles"].dump(), c.expected) << c.label;
    }
}

TEST(AwsConfig, ThousandsOfProfilesKeepTheirOrder) {
    std::string text;
    // The number is in both the name and the region, so a region attached to the wrong profile
    // would show up as well as a lost place in the order.
    for (int i = 0; i < 5000; ++i) text += "[profile p" + std::to_string(i) + "]\nregion = r" + std::to_string(i) + "\n";
    auto list = parse_aws_config(text);
    // A shorter list must end the test here, as the next lines read index 4999.
    ASSERT_EQ(list.size(), 5000u);
    EXPECT_EQ(list[4999].name, "p4999");
    EXPECT_EQ(list[4999].region, "r4999");
}

// The size limit is inclusive: a file of exactly kMaxLoginFile bytes is read, and one byte more
// gives an empty list and a log line that names the file and its size.
TEST_F(DetectionTest, AnAwsConfigOverTheCapGaveAnEmptyListWithoutAWord) {
    const std::string profile = "[default]\nregion = eu-west-1\n";
    const auto file = home.write_file(".aws/config", profile);
    for (const uint64_t size : {kMaxLoginFile, kMaxLoginFile + 1}) {
        SCOPED_TRACE(size);
        // Resizing keeps the profile text at the front in both rounds. The list in the second
        // round is therefore empty because of the size and not because the profile has gone.
        std::filesystem::resize_file(file, size);  // the profile, then zero bytes
        // The capture has to exist before the detection runs, since the line is logged during that
        // call.
        LogCapture log;
        const auto profiles = detect_aws_profiles(env());
        // The message is built for both sizes, so that the round at the limit can check that it
        // was not logged.
        const std::string said = fmt::format("[vantorel] {} is {} bytes, so no AWS profile is listed: the file is "
                                             "larger than 4 MiB",
                                             file.string(), size);
        if (size == kMaxLoginFile) {
            // At the cap it is read; the zero bytes after it are a line without a key.
            ASSERT_EQ(profiles.size(), 1u);
            EXPECT_EQ(profiles[0].name, "default");
            EXPECT_EQ(profiles[0].region, "eu-west-1");
            EXPECT_FALSE(log.contains(said));
        } else {
            EXPECT_TRUE(profiles.empty());
            EXPECT_TRUE(log.contains(said)) << ::testing::PrintToString(log.lines());
        }
    }
}

TEST_F(DetectionTest, AllLoginsOnAnEmptyHomeAndWithoutOne) {
    // The pieces join into one string without spaces, just as dump() writes it. Each tool keeps
    // its own set of members even when nothing is found.
    const char* empty = R"({"claude":{"detected":false,"email":null,"org_name":null},)"
                        R"("codex":{"detected":false,"email":null,"account_id":null},)"
                        R"("cursor":{"detected":false,"email":null},)"
                        R"("opencode":{"detected":false,"email":null,"provider":null},"aws":{"profiles":[]}})";
    EXPECT_EQ(detect_all_logins_json(env()).dump(), empty);
    // Having no home folder at all is not an error. It gives the same answer as a home without any
    // files.
    EXPECT_EQ(detect_all_logins_json(HomeEnv{}).dump(), empty);
    home.write_file(".aws/config", "[default]\n");
    // The broken Claude file sits beside a good AWS file. One unreadable login must not keep the
    // others out of the answer.
    home.write_file(".claude.json", "{broken");
    auto all = detect_all_logins_json(env());
    EXPECT_EQ(all["aws"]["profiles"].size(), 1u);
    EXPECT_EQ(all["claude"]["detected"], false);
}

TEST_F(DetectionTest, ConfigFolderTable) {
    struct Case {
        const char* label;
        // A list, because the order of the tools only shows when several files lie in the same
        // folder.
        std::vector<std::pair<const char*, std::string>> files;
        const char* provider;
        const char* email;
    };
    // The folder is searched for Claude, then Codex, then Cursor, and the first login wins. A file
    // that is refused does not end the search: the id_token 7 rules out Codex, and the Cursor file
    // beside it is still found. An empty provider stands for no login.
    const Case cases[] = {
        {"claude before codex",
         {{".claude.json", R"({"oauthAccount":{"emailAddress":"c@x"}})"}, {"auth.json", R"({"tokens":{}})"}},
         "anthropic", "c@x"},
        {"codex when claude lacks the account",
         {{".claude.json", R"({"x":1})"}, {"auth.json", R"({"tokens":{"id_token":")" + jwt(R"({"email":"o@x"})") + "\"}}"}},
         "openai", "o@x"},
        {"cursor last", {{"auth.json", R"({"tokens":{"id_token":7}})"}, {"cli-config.json", R"({"email":"u@x"})"}},
         "cursor", "u@x"},
        {"nothing", {{"auth.json", "\xEF\xBB\xBF{\"tokens\":{}}"}}, "", nullptr},
        {"codex API key", {{"auth.json", R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-1"})"}}, "openai", nullptr},
    };
    for (const auto& c : cases) {
        // Cases use different file names, so a shared folder would let a .claude.json from an
        // earlier case win over the file under test.
        TempDir dir;
        for (const auto& [name, text] : c.files) dir.write_file(name, text);
        auto d = detect_login_from_config_dir(dir.str()).to_json();
        EXPECT_EQ(d["provider"], c.provider) << c.label;
        // A null pointer is turned into JSON null explicitly, as it cannot be read as a C string.
        EXPECT_EQ(d["email"], c.email ? Json(c.email) : Json(nullptr)) << c.label;
        EXPECT_EQ(d["config_dir"], dir.str()) << c.label;
        // The first character is zero only for the empty provider. The error text and the detected
        // flag are both derived from it, so they must always agree.
        EXPECT_EQ(d["error"], *c.provider ? Json(nullptr) : Json("No CLI auth found in this directory")) << c.label;
        EXPECT_EQ(d["detected"], *c.provider != '\0') << c.label;
    }
    // "~" is not expanded.
    auto tilde = detect_login_from_config_dir("~/nowhere").to_json();
    // The path comes back as it was given, and a folder that does not exist gives the same error
    // text as one without a login.
    EXPECT_EQ(tilde.dump(), R"({"detected":false,"provider":"","email":null,"org_name":null,)"
                            R"("config_dir":"~/nowhere","error":"No CLI auth found in this directory"})");
}

}  // namespace
}  // namespace vantorel::testing
