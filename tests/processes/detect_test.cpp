/*
 * Checks which dev-server command, port and source are detected in a project folder, and which
 * port is read from a script's text. Rows of a table describe files, folders and FIFOs; a
 * parameterised test builds a row in a fresh temporary folder, runs detection there and compares
 * the JSON of the result with the row's expectation. Plain tests cover what the table has no
 * column for, such as symbolic links and key order. The port functions are checked on strings
 * alone.
 */
#include "processes/detect.hpp"

#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

namespace vantorel::processes::detect {
namespace {

using util::Json;

// One table row. Rows are filled by position, so reordering the members would change what the rows
// mean.
struct Folder {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> dirs = {};
    // Nobody opens the other end, so a plain blocking open for reading would wait for ever.
    std::vector<std::string> fifos = {};
    Json expected = nullptr;  // null: nothing detected
};

// The port is a Json and not a number because the docker compose rows expect null there.
Json config(const char* command, Json port, const char* from) {
    return Json{{"command", command}, {"port", port}, {"detectedFrom", from}};
}

// The scripts go in as raw text, so a row can pass an array or bytes that are not UTF-8: ["dev"]
// gives {"name":"x","scripts":["dev"]}.
std::string pkg(const std::string& scripts) { return R"({"name":"x","scripts":)" + scripts + "}"; }

const std::vector<Folder>& folders() {
    // package.json is preferred to bin/dev, and a Procfile without a web line leads on to the
    // compose file. A first script key that holds no string ends the search in package.json: with
    // dev as 3 and start as a command, bin/dev wins and start is not used. The too-large row is
    // valid JSON followed by kMaxProjectFile spaces, so its size alone rejects it.
    static const std::vector<Folder> all = {
        {"nothing", {}, {}, {}, nullptr},
        {"package_json_beats_bin_dev", {{"package.json", pkg(R"({"dev":"vite"})")}, {"bin/dev", "#!/bin/sh"}}, {}, {},
         config("npm run dev", 5173, "package.json:dev")},
        {"first_key_not_a_string_falls_through",
         {{"package.json", pkg(R"({"dev":3,"start":"node s.js"})")}, {"bin/dev", ""}}, {}, {},
         config("bin/dev", 3000, "bin/dev")},
        {"only_serve", {{"package.json", pkg(R"({"serve":"webpack serve"})")}}, {}, {},
         config("npm run serve", 8080, "package.json:serve")},
        {"start_when_no_dev", {{"package.json", pkg(R"({"build":"tsc","start":"next start -p 3001"})")}}, {}, {},
         config("npm run start", 3001, "package.json:start")},
        {"no_script_key", {{"package.json", pkg(R"({"build":"tsc"})")}}, {}, {}, nullptr},
        {"scripts_not_an_object", {{"package.json", pkg(R"(["dev"])")}}, {}, {}, nullptr},
        {"pnpm_beats_yarn",
         {{"package.json", pkg(R"({"dev":"vite --port 4000"})")}, {"pnpm-lock.yaml", ""}, {"yarn.lock", ""}}, {}, {},
         config("pnpm dev", 4000, "package.json:dev")},
        {"yarn", {{"package.json", pkg(R"({"start":"react-scripts start"})")}, {"yarn.lock", ""}}, {}, {},
         config("yarn start", 3000, "package.json:start")},
        {"bun_lockb", {{"package.json", pkg(R"({"dev":"x"})")}, {"bun.lockb", ""}}, {}, {},
         config("bun dev", 3000, "package.json:dev")},
        {"bun_lock", {{"package.json", pkg(R"({"dev":"x"})")}, {"bun.lock", ""}}, {}, {},
         config("bun dev", 3000, "package.json:dev")},
        {"invalid_json_counts_as_absent", {{"package.json", "{\"scripts\":"}, {"bin/dev", ""}}, {}, {},
         config("bin/dev", 3000, "bin/dev")},
        {"byte_order_mark_counts_as_absent", {{"package.json", "\xEF\xBB\xBF" + pkg(R"({"dev":"vite"})")}}, {}, {},
         nullptr},
        {"trailing_text_counts_as_absent", {{"package.json", pkg(R"({"dev":"vite"})") + " x"}}, {}, {}, nullptr},
        {"invalid_utf8_counts_as_absent", {{"package.json", pkg("{\"dev\":\"vite \xff\"}")}}, {}, {}, nullptr},
        {"too_large_counts_as_absent",
         {{"package.json", pkg(R"({"dev":"vite"})") + std::string(kMaxProjectFile, ' ')}}, {}, {}, nullptr},
        {"bin_dev_folder", {}, {"bin/dev"}, {}, config("bin/dev", 3000, "bin/dev")},
        {"procfile_web_line",
         {{"Procfile", "worker: jobs\nweb:  bundle exec rails s  \nweb: second\n"}}, {}, {},
         config("bundle exec rails s", 3000, "Procfile:web")},
        {"procfile_crlf", {{"Procfile", "web: node app.js\r\n"}}, {}, {}, config("node app.js", 3000, "Procfile:web")},
        {"procfile_empty_command", {{"Procfile", "web:\n"}}, {}, {}, config("", 3000, "Procfile:web")},
        {"procfile_indented_or_capitals_not_matched", {{"Procfile", " web: a\nWEB: b\nWeb: c\n"}}, {}, {}, nullptr},
        {"procfile_falls_through_to_compose", {{"Procfile", "worker: x\n"}, {"docker-compose.yml", ""}}, {}, {},
         config("docker compose up", nullptr, "docker-compose.yml")},
        {"compose_yaml_named_yml", {{"docker-compose.yaml", "services: {}\n"}}, {}, {},
         config("docker compose up", nullptr, "docker-compose.yml")},
        {"fifo_package_json_does_not_hang", {{"Procfile", "web: rackup\n"}}, {}, {"package.json"},
         config("rackup", 3000, "Procfile:web")},
        {"fifo_procfile_does_not_hang", {{"docker-compose.yml", ""}}, {}, {"Procfile"},
         config("docker compose up", nullptr, "docker-compose.yml")},
    };
    return all;
}

class Detection : public ::testing::TestWithParam<Folder> {};

TEST_P(Detection, FirstSourceThatYieldsWins) {
    const Folder& f = GetParam();
    testing::TempDir dir;
    for (const auto& [path, content] : f.files) dir.write_file(path, content);
    for (const auto& d : f.dirs) dir.make_dir(d);
    for (const auto& p : f.fifos) ASSERT_EQ(::mkfifo((dir / p).c_str(), 0644), 0);
    // On another thread, so a read that blocks fails the test instead of hanging it.
    auto result = std::async(std::launch::async, [&] { return detect_dev_server(dir.str()); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "detection blocked";
    auto got = result.get();
    // An empty result is turned into JSON null, so rows that expect nothing go through the same
    // comparison.
    EXPECT_EQ(got ? got->to_json() : Json(nullptr), f.expected);
}

// The row's name becomes part of the test's name, so it must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Folders, Detection, ::testing::ValuesIn(folders()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Detection, MissingFolderAndDanglingLinksYieldNothing) {
    EXPECT_FALSE(detect_dev_server("/nonexistent/vantorel/project"));
    testing::TempDir dir;
    // The entries exist but their targets do not, so a check that does not follow links would
    // report them.
    dir.make_symlink(dir / "nowhere", "bin/dev");
    dir.make_symlink(dir / "nowhere", "docker-compose.yml");
    EXPECT_FALSE(detect_dev_server(dir.str()));
}

TEST(Detection, KeysComeInTheirOrder) {
    testing::TempDir dir;
    dir.make_dir("bin/dev");
    // The text is compared because the order of keys is the point: sorted keys would put
    // detectedFrom before port.
    EXPECT_EQ(util::dump(detect_dev_server(dir.str())->to_json()),
              R"({"command":"bin/dev","port":3000,"detectedFrom":"bin/dev"})");
}

// The two ports are independent: for vite --port 4000 the text gives 4000, while the fallback is
// still 5173.
struct ScriptPort {
    const char* script;
    std::optional<uint16_t> extracted;
    uint16_t fallback;
};

TEST(ScriptPorts, ExtractedOrDefault) {
    // A flag needs white space after it, so --port=4000 is not read, while a tab after -p is fine.
    // Where two tools are named, vite build && webpack gets vite's 5173, not webpack's 8080. Flags
    // are case-sensitive: --PORT 5000 yields nothing.
    const std::vector<ScriptPort> cases = {
        {"vite --port 4000", 4000, 5173},
        {"vite --port=4000", std::nullopt, 5173},
        {"next dev -p 3001", 3001, 3000},
        {"PORT=8000 node server.js", 8000, 3000},
        {"PORT=9000 vite --port 70000", std::nullopt, 5173},  // the flag decides, even out of range
        {"webpack-dev-server -p\t8081", 8081, 8080},
        {"vite build && webpack", std::nullopt, 5173},
        {"NEXT dev", std::nullopt, 3000},
        {"nuxt dev", std::nullopt, 5173},
        {"nuxt start", std::nullopt, 3000},
        {"craco start", std::nullopt, 3000},
        {"node server.js", std::nullopt, 3000},
        {"serve --PORT 5000", std::nullopt, 3000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_port_from_script(c.script), c.extracted) << c.script;
        EXPECT_EQ(default_port_for_script(c.script), c.fallback) << c.script;
    }
}

}  // namespace
}  // namespace vantorel::processes::detect
