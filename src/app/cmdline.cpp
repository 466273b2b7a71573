/*
 * Reads the argument list in one left-to-right pass and builds the usage and version texts.
 * Options gather in a local record that is copied to the caller only on success, so a failed parse
 * leaves the caller's record as it was.
 */
#include "app/cmdline.hpp"

#include "build_info.hpp"

namespace app {

namespace {

// Accepts exactly the twelve spellings listed; anything else, such as "yes", "tRUE" or an empty
// string, returns false and leaves out unchanged.
bool ParseBool(const std::string& s, bool& out) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
        out = true;
        return true;
    }
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
        out = false;
        return true;
    }
    return false;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, CommandLine& out, std::string* error) {
    CommandLine result;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is shorter than two characters, so it also ends the options.
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends the options
        size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--"
        std::string name = arg.substr(dashes);
        // After the dashes are cut, "---c" leaves "-c" and "-=x" leaves "=x"; both are refused
        // here.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            *error = "bad flag syntax: " + arg;
            return false;
        }
        std::string value;
        bool has_value = false;
        // Splits at the first '=': "-c=a=b" gives the value "a=b", and "-c=" gives an empty value
        // that still counts as present.
        if (size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "v") {
            bool v = true;
            if (has_value && !ParseBool(value, v)) {
                *error = "invalid boolean value \"" + value + "\" for -v: parse error";
                return false;
            }
            result.version = v;
        } else if (name == "c") {
            if (!has_value) {
                if (i + 1 >= args.size()) {
                    *error = "flag needs an argument: -c";
                    return false;
                }
                // The next argument is taken whatever it looks like: "-c -v" sets the path to "-v"
                // and prints no version.
                value = args[++i];
            }
            result.config_path = value;
        } else if (name == "h" || name == "help") {
            *error = "";
            return false;
        } else {
            *error = "flag provided but not defined: -" + name;
            return false;
        }
    }
    out = result;
    return true;
}

std::string Usage(const std::string& program) {
    return "Usage of " + program +
           ":\n"
           "  -c string\n"
           "    \tpath with name to config file (default \"./config.env\")\n"
           "  -v\tprints current version\n";
}

std::string VersionText() {
    return std::string("Orvex Customer portal, version: ") + BuildVersion + "\nBuild hash: " + BuildHash +
           "\nBuild date: " + BuildDate + "\n";
}

}  // namespace app
