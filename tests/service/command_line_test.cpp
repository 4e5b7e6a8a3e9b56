/*
 * Tests ParseCommandLine, which starts from the given defaults, applies each flag and returns an
 * action of Run, Help, Version or Error. A Run is checked field by field against the defaults plus
 * the case's own changes; every other action must carry a message. The version text and the
 * users-lock path taken from --until-unused are tested separately.
 */
#include "service/command_line.h"

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace quill::service {
namespace {

// Every field of the configuration, the request log's presence included.
auto Fields(const ServiceConfig& config) {
    // A tuple lets one == compare every field; requestLog counts only by whether it is set.
    return std::make_tuple(config.port, config.certPath, config.keyPath, config.assetsDir,
                           config.modelPath, config.workers, config.fetchers, config.logRequests,
                           static_cast<bool>(config.requestLog), config.limits);
}

// The defaults differ from every value a flag sets, so a flag that fails to apply shows in the
// comparison.
TEST(CommandLineTest, OverridesDefaultsAndRefusesBadValues) {
    ServiceConfig defaults;
    defaults.port = 47815;
    defaults.certPath = "/default.crt";
    defaults.keyPath = "/default.key";
    defaults.assetsDir = "/default/assets";
    defaults.modelPath = "/default/model.dat";
    defaults.workers = 2;
    defaults.fetchers = 5;
    defaults.limits.maxFaces = 3;
    using Change = std::function<void(ServiceConfig&)>;
    struct Case {
        std::vector<std::string> args;
        CommandLine::Action action;
        Change change;  // from the defaults, for a run
    };
    using A = CommandLine::Action;
    const Change none = [](ServiceConfig&) {};
    // --version wins over a valid --port before it. A cert without a key, or a key without a cert,
    // is an error. So are port 65536, port '12ab', zero workers, a flag missing its value, an
    // empty model path and an unknown flag such as --host.
    const Case cases[] = {
        {{}, A::Run, none},
        {{"--port", "0", "--workers", "3", "--cert", "/c.pem", "--key", "/k.pem", "--quiet"},
         A::Run,
         [](ServiceConfig& c) {
             c.port = 0;
             c.workers = 3;
             c.certPath = "/c.pem";
             c.keyPath = "/k.pem";
             c.logRequests = false;
         }},
        {{"--assets", "/a", "--model", "/m.dat"},
         A::Run,
         [](ServiceConfig& c) {
             c.assetsDir = "/a";
             c.modelPath = "/m.dat";
         }},
        {{"--quiet"}, A::Run, [](ServiceConfig& c) { c.logRequests = false; }},
        {{"--help"}, A::Help, none},
        {{"--port", "1", "--version"}, A::Version, none},
        {{"--cert", "/c.pem"}, A::Error, none},
        {{"--key", "/k.pem"}, A::Error, none},
        {{"--port", "65536"}, A::Error, none},
        {{"--port", "12ab"}, A::Error, none},
        {{"--workers", "0"}, A::Error, none},
        {{"--workers"}, A::Error, none},
        {{"--model", ""}, A::Error, none},
        {{"--host", "0.0.0.0"}, A::Error, none},
    };
    for (const Case& c : cases) {
        const CommandLine line = ParseCommandLine(c.args, defaults);
        EXPECT_EQ(line.action, c.action) << ::testing::PrintToString(c.args);
        if (c.action == A::Run) {
            // Requests are logged unless --quiet says otherwise.
            ServiceConfig expected = defaults;
            // A run logs requests whatever the defaults say, so the expected config sets it before
            // the case's own change.
            expected.logRequests = true;
            c.change(expected);
            EXPECT_TRUE(Fields(line.config) == Fields(expected))
                << ::testing::PrintToString(c.args);
        } else {
            EXPECT_FALSE(line.message.empty());
        }
    }
}

TEST(CommandLineTest, VersionAndUsersLock) {
    const CommandLine version = ParseCommandLine({"--version"}, ServiceConfig{});
    // The program name, the configured QUILL_VERSION and a newline.
    EXPECT_EQ(version.message, "quillmere-service " QUILL_VERSION "\n");

    const CommandLine plain = ParseCommandLine({}, ServiceConfig{});
    EXPECT_TRUE(plain.usersLock.empty());
    const CommandLine watched =
        ParseCommandLine({"--until-unused", "/run/user/1000/quillmere/users"}, ServiceConfig{});
    EXPECT_EQ(watched.action, CommandLine::Action::Run);
    EXPECT_EQ(watched.usersLock, "/run/user/1000/quillmere/users");
    EXPECT_EQ(ParseCommandLine({"--until-unused"}, ServiceConfig{}).action,
              CommandLine::Action::Error);
}

}  // namespace
}  // namespace quill::service
