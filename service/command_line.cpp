/*
 * Turns the argument list into a CommandLine. It starts from the given defaults and walks the
 * options left to right, returning at the first --help, --version or error. An error message is
 * followed by the usage text. Options that take a value consume the next argument, and a repeated
 * option overrides the earlier one. QUILL_VERSION must be a string literal, since it is joined to
 * the version text at compile time.
 */
#include "service/command_line.h"

#include <charconv>

namespace quill::service {

namespace {

#ifndef QUILL_VERSION
#error "QUILL_VERSION must name the program's version"
#endif

constexpr const char* kUsage =
    "usage: quillmere-service [options]\n"
    "Serves the face check, the face merge and the sample photographs over HTTPS on 127.0.0.1.\n"
    "  --port N             port to listen on (0: any free port)\n"
    "  --cert FILE          PEM certificate of the service, given together with --key;\n"
    "                       without both, the user's own, made on first start in\n"
    "                       $XDG_DATA_HOME/quillmere (~/.local/share/quillmere)\n"
    "  --key FILE           PEM private key of the certificate\n"
    "  --assets DIR         folder holding astronaut.png and grace_hopper.png\n"
    "  --model FILE         dlib 68-point landmark model\n"
    "  --workers N          requests processed at once (1 to 64)\n"
    "  --until-unused FILE  stop once no other process holds a shared lock on FILE\n"
    "  --quiet              do not log requests\n"
    "  --version            show the version\n"
    "  --help               show this text\n"
    "An installed service takes its defaults from share/quillmere/service.conf beside it.\n";

// The whole text must be consumed: "80x", " 80" and "+80" are rejected. On failure value is left
// untouched.
bool ParseInt(const std::string& text, int low, int high, int& value) {
    int parsed = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& args, const ServiceConfig& defaults) {
    CommandLine result;
    result.config = defaults;
    // Logging starts on whatever the defaults say; only --quiet turns it off.
    result.config.logRequests = true;
    // Returns a copy of result marked as an error, which the caller then returns.
    auto fail = [&](const std::string& message) {
        result.action = CommandLine::Action::Error;
        result.message = message + "\n" + kUsage;
        return result;
    };
    bool gaveCert = false;
    bool gaveKey = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help and version win only if reached before an error: "--bogus --help" reports the
        // unknown option.
        if (arg == "--help" || arg == "-h") {
            result.action = CommandLine::Action::Help;
            result.message = kUsage;
            return result;
        }
        if (arg == "--version") {
            result.action = CommandLine::Action::Version;
            result.message = "quillmere-service " QUILL_VERSION "\n";
            return result;
        }
        if (arg == "--quiet") {
            result.config.logRequests = false;
            continue;
        }
        if (arg != "--port" && arg != "--cert" && arg != "--key" && arg != "--assets" &&
            arg != "--model" && arg != "--workers" && arg != "--until-unused") {
            return fail("unknown option " + arg);
        }
        // A value that looks like an option is still taken as the value: "--port --quiet" fails as
        // a bad port.
        if (i + 1 >= args.size() || args[i + 1].empty()) {
            return fail(arg + " needs a value");
        }
        const std::string& value = args[++i];
        if (arg == "--port") {
            if (!ParseInt(value, 0, 65535, result.config.port)) {
                return fail("--port takes a number from 0 to 65535");
            }
        } else if (arg == "--workers") {
            if (!ParseInt(value, 1, 64, result.config.workers)) {
                return fail("--workers takes a number from 1 to 64");
            }
        } else if (arg == "--cert") {
            result.config.certPath = value;
            gaveCert = true;
        } else if (arg == "--key") {
            result.config.keyPath = value;
            gaveKey = true;
        } else if (arg == "--assets") {
            result.config.assetsDir = value;
        } else if (arg == "--until-unused") {
            result.usersLock = value;
        } else {
            // This branch is reached only by --model, since the names were checked above.
            result.config.modelPath = value;
        }
    }
    // A certificate with another one's key, or the reverse, could never serve.
    if (gaveCert != gaveKey) {
        // Only the command line counts here; cert or key paths in the defaults do not satisfy the
        // pairing.
        return fail("--cert and --key go together");
    }
    return result;
}

}  // namespace quill::service
