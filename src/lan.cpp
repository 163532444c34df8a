// The printer target; see lan.hpp.
#include "lan.hpp"

#include <utility>

#include "text.hpp"

namespace {

constexpr std::string_view kThePrinter = "the printer";

// ---- printer target ----

bool given(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string broker_host(const CloudSettings& settings, std::string_view region) {
    std::string r = ascii_lower(trim_ws(region));
    return r == "china" || r == "cn" ? settings.cloud_broker_host_cn : settings.cloud_broker_host_us;
}

void write_line(std::FILE* err, const std::string& line) {
    if (err == nullptr) return;
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
}

Result<ResolvedPrinter> resolve_cloud(const PrinterOptions& opts, const CloudSettings& settings,
                                      const AccountPrinterLookup& find_printer, std::FILE* err) {
    auto session = load_session();
    if (!session) return session.take_error();
    // The broker needs the uid, so it is fetched before anything else, even
    // when the serial is given.
    if (session->uid.empty()) {
        auto uid = fetch_account_uid(settings, *session);
        if (!uid) return uid.take_error();
        session->uid = std::move(*uid);
        if (Status s = save_session(*session); !s) return s.take_error();
    }
    ResolvedPrinter out;
    if (given(opts.serial)) {
        out.target.serial = *opts.serial;
        out.label = kThePrinter;
    } else if (!given(opts.printer)) {
        return fail("which printer? Pass --printer NAME, or --serial if you know it");
    } else {
        auto printer = find_printer(*opts.printer);
        if (!printer) return printer.take_error();
        out.target.serial = printer->dev_id;
        out.label = printer->name;
    }
    out.target.host = broker_host(settings, session->region);
    out.target.password = session->token;
    out.target.user = "u_" + session->uid;
    out.target.cloud = true;
    write_line(err, "  through Bambu's cloud at " + out.target.host + "\n");
    return out;
}

Result<ResolvedPrinter> resolve_account_lan(const PrinterOptions& opts, const AccountPrinterLookup& find_printer,
                                            std::FILE* err) {
    auto printer = find_printer(*opts.printer);
    if (!printer) return printer.take_error();
    std::string host = given(opts.host) ? *opts.host : printer->dev_ip;
    if (host.empty())
        return fail("your account does not know where " + printer->name +
                    " is on this network. Pass --host with its address, which is on its screen under the "
                    "network settings");
    std::string code = given(opts.code) ? *opts.code : printer->dev_access_code;
    if (code.empty())
        return fail("no LAN access code for " + printer->name + ". It is on the printer's screen; pass --code");
    if (!printer->online)
        write_line(err, "  note: the account thinks " + printer->name +
                            " is offline. Trying anyway, since this goes over the LAN and not through them.\n");
    return ResolvedPrinter{make_lan_target(std::move(host), printer->dev_id, std::move(code)), printer->name};
}

}  // namespace

PrinterTarget make_lan_target(std::string host, std::string serial, std::string code) {
    return PrinterTarget{std::move(host), std::move(serial), std::move(code), "bblp", false};
}

Result<ResolvedPrinter> resolve_printer_target(const PrinterOptions& opts, const CloudSettings& settings,
                                               const AccountPrinterLookup& find_printer, std::FILE* err) {
    if (opts.cloud) return resolve_cloud(opts, settings, find_printer, err);
    if (opts.printer) return resolve_account_lan(opts, find_printer, err);
    if (!opts.host || !opts.code)
        return fail("which printer? Either --printer NAME (see `quorvane printers`), or --host, --serial and "
                    "--code for one with no account attached");
    if (!given(opts.serial))
        return fail("--host and --code also need --serial. The serial is the MQTT topic the printer listens on, "
                    "and there is nothing to guess it from");
    return ResolvedPrinter{make_lan_target(*opts.host, *opts.serial, *opts.code), std::string(kThePrinter)};
}
