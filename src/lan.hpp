// Which printer a command means and how to reach it: its own address and LAN
// access code, or the maker's cloud MQTT broker with the account's token.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "cloud.hpp"
#include "result.hpp"

// How to reach one printer.
struct PrinterTarget {
    std::string host;      // LAN: the printer's address; cloud: the broker's host name
    std::string serial;    // the MQTT topics' key and the key of the printer's pin
    std::string password;  // LAN: the access code; cloud: the account's token
    std::string user;      // LAN: "bblp"; cloud: "u_{uid}"
    bool cloud = false;

    bool operator==(const PrinterTarget&) const = default;
};

// A LAN target with the values exactly as given, user "bblp".
PrinterTarget make_lan_target(std::string host, std::string serial, std::string code);

// The options of the command line that choose the printer, as given (an
// absent option differs from an empty one; nothing is trimmed).
struct PrinterOptions {
    std::optional<std::string> printer;
    std::optional<std::string> host;
    std::optional<std::string> serial;
    std::optional<std::string> code;
    bool cloud = false;
};

// A target and the label prompts and notes show for it: the printer's name on
// the account, or "the printer".
struct ResolvedPrinter {
    PrinterTarget target;
    std::string label;
};

// Finds a printer of the signed-in account by the name the user gave, or
// fails with the message the user is to see.
using AccountPrinterLookup = std::function<Result<Device>(const std::string& name)>;

// Picks the road: the cloud with --cloud, the account's printer with
// --printer, else the printer given by --host, --serial and --code. Writes
// the cloud line or the offline note to `err`. On the cloud road a missing
// uid is fetched and the session file rewritten first.
Result<ResolvedPrinter> resolve_printer_target(const PrinterOptions& opts, const CloudSettings& settings,
                                               const AccountPrinterLookup& find_printer, std::FILE* err);
